// The objects a secure keyed archive can hold, and what an archive's root holds.
//
// Four record classes can be archived (`NameIdPair`, `UserItemDataDto`, `MediaSourceInfo`,
// `MediaStream`); arrays of them are the fifth class, `NSArray`. Texts (`NSString`) and dictionaries
// keyed by text (`NSDictionary`) hold the plain values of the default transformer (lists of texts,
// maps of text to text). Each record class derives from
// `SecureCoding`, writes itself through `encodeWithCoder` and reads itself through its static
// `initWithCoder(const KeyedUnarchiver&)`, which always yields an object: only a value of a class
// that its key does not allow fails, and that failure belongs to the unarchiver.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class KeyedArchiver;

/// The classes an archive can hold. Archives name a record class "QuroKitModel.<plain name>";
/// arrays, texts and dictionaries are kinds of value of their own and carry no class name.
enum class CodedClass {
    NSArray,
    NameIdPair,
    UserItemDataDto,
    MediaSourceInfo,
    MediaStream,
    NSString,
    NSDictionary,
};

/// "NSArray", "NameIdPair", "UserItemDataDto", "MediaSourceInfo", "MediaStream", "NSString",
/// "NSDictionary".
std::string_view plainName(CodedClass codedClass);

/// "QuroKitModel." followed by the plain name.
const std::string& archivedClassName(CodedClass codedClass);

/// A record that archives itself. Instances are shared by reference; two are equal only when they
/// are the same instance.
class SecureCoding {
public:
    virtual ~SecureCoding() = default;

    virtual CodedClass codedClass() const = 0;
    /// Writes every field under its key, an unset one as nil.
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;

protected:
    SecureCoding() = default;
    SecureCoding(SecureCoding&&) = default;
    SecureCoding& operator=(SecureCoding&&) = default;
};

/// Whether a class takes part in secure coding; starts as true for every record class. An archive
/// holding an object of a class that does not is neither written nor read.
bool supportsSecureCoding(CodedClass codedClass);
void setSupportsSecureCoding(CodedClass codedClass, bool supports);

/// The root of an archive: one record, a text, or an array or a dictionary of these (they may nest).
class ObjectGraph {
public:
    using Dictionary = std::map<std::string, ObjectGraph, std::less<>>;

    template <class T>
        requires std::derived_from<T, SecureCoding>
    ObjectGraph(std::shared_ptr<T> object) : object_(std::move(object)) {}
    explicit ObjectGraph(std::vector<ObjectGraph> elements) : elements_(std::move(elements)), isArray_(true) {}

    template <class T> static ObjectGraph array(const std::vector<std::shared_ptr<T>>& objects) {
        std::vector<ObjectGraph> elements(objects.begin(), objects.end());
        return ObjectGraph(std::move(elements));
    }

    static ObjectGraph string(std::string text);
    static ObjectGraph dictionary(Dictionary entries);
    /// An array of texts.
    static ObjectGraph strings(const std::vector<std::string>& texts);
    /// A dictionary of texts.
    static ObjectGraph stringMap(const std::map<std::string, std::string>& texts);

    bool isArray() const { return isArray_; }
    /// The text, or null when this is no text.
    const std::string* asString() const { return text_ ? &*text_ : nullptr; }
    /// The entries, or null when this is no dictionary.
    const Dictionary* asDictionary() const { return dictionary_.get(); }
    /// The texts when this is an array of texts only, otherwise none.
    std::optional<std::vector<std::string>> asStrings() const;
    /// The entries when this is a dictionary of texts only, otherwise none.
    std::optional<std::map<std::string, std::string>> asStringMap() const;

    /// The object; null for an array, a text or a dictionary.
    const std::shared_ptr<SecureCoding>& object() const { return object_; }
    /// The elements; empty for an object.
    const std::vector<ObjectGraph>& elements() const { return elements_; }

    /// The object when it is a T, otherwise null.
    template <class T> std::shared_ptr<T> as() const { return std::dynamic_pointer_cast<T>(object_); }

    /// The objects when this is an array whose every element is a T, otherwise none.
    template <class T> std::optional<std::vector<std::shared_ptr<T>>> arrayOf() const {
        if (!isArray_)
            return std::nullopt;
        std::vector<std::shared_ptr<T>> result;
        result.reserve(elements_.size());
        for (const auto& element : elements_) {
            auto object = element.as<T>();
            if (!object)
                return std::nullopt;
            result.push_back(std::move(object));
        }
        return result;
    }

private:
    std::shared_ptr<SecureCoding> object_;
    ObjectGraph() = default;

    std::vector<ObjectGraph> elements_;
    std::optional<std::string> text_;
    std::shared_ptr<const Dictionary> dictionary_;
    bool isArray_ = false;
};

} // namespace quro
