// The objects a secure keyed archive can hold, and what an archive's root holds.
//
// Four record classes can be archived (`NameIdPair`, `UserItemDataDto`, `MediaSourceInfo`,
// `MediaStream`); arrays of them are the fifth class, `NSArray`. Each record class derives from
// `SecureCoding`, writes itself through `encodeWithCoder` and reads itself through its static
// `initWithCoder(const KeyedUnarchiver&)`, which always yields an object: only a value of a class
// that its key does not allow fails, and that failure belongs to the unarchiver.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class KeyedArchiver;

/// The classes an archive can name. Archives name a record class "QuroKitModel.<plain name>".
enum class CodedClass { NSArray, NameIdPair, UserItemDataDto, MediaSourceInfo, MediaStream };

/// "NSArray", "NameIdPair", "UserItemDataDto", "MediaSourceInfo", "MediaStream".
std::string_view plainName(CodedClass codedClass);

/// "QuroKitModel." followed by the plain name.
std::string archivedClassName(CodedClass codedClass);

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

/// The root of an archive: one object, or an array of objects (arrays may nest).
class ObjectGraph {
public:
    template <class T>
        requires std::derived_from<T, SecureCoding>
    ObjectGraph(std::shared_ptr<T> object) : object_(std::move(object)) {}
    explicit ObjectGraph(std::vector<ObjectGraph> elements) : elements_(std::move(elements)), isArray_(true) {}

    template <class T> static ObjectGraph array(const std::vector<std::shared_ptr<T>>& objects) {
        std::vector<ObjectGraph> elements(objects.begin(), objects.end());
        return ObjectGraph(std::move(elements));
    }

    bool isArray() const { return isArray_; }
    /// The object; null for an array.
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
    std::vector<ObjectGraph> elements_;
    bool isArray_ = false;
};

} // namespace quro
