// Strict JSON coding for every record of the system, on nlohmann-json.
//
// The rules are those of the platform's keyed JSON coders, made strict where nlohmann-json is
// lenient:
//  - a string is only a string, a bool only a bool: no conversion between kinds;
//  - an integer is read from a JSON integer in range, or from a float that has no fraction and fits;
//    anything else fails (a fraction or overflow: dataCorrupted; another kind: typeMismatch);
//  - a required key that is missing fails with keyNotFound, one that holds null with valueNotFound;
//    `decodeIfPresent` answers none for both;
//  - a list fails at its first bad element; keys a record does not name are ignored;
//  - encoding writes optional members only when they hold a value and never writes null; a NaN or
//    an infinity fails the encoding; a 32-bit float is written in its shortest decimal form.
//
// A record opts in with two members:
//     static Record decode(const json::Decoder& decoder);   // usually through decoder.keyed()
//     void encode(json::Encoder& encoder) const;            // usually through encoder.keyed()
// Enumerations and other single values specialise `json::Coder<T>`.
#pragma once

#include "platform/Date.h"

#include <nlohmann/json.hpp>

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quro::json {

using Value = nlohmann::json;

/// How dates are written as numbers. The default is the platform's: seconds since 2001-01-01.
enum class DateStrategy { secondsSinceReferenceDate, millisecondsSince1970 };

class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::string codingPath, const std::string& detail);

    Kind kind() const { return kind_; }
    /// Where the failure happened, for example "Servers[0].Name"; empty at the top level.
    const std::string& codingPath() const { return codingPath_; }

private:
    Kind kind_;
    std::string codingPath_;
};

/// A value that JSON cannot carry (a NaN, an infinity, text that is not UTF-8).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DecodingOptions {
    DateStrategy dateStrategy = DateStrategy::secondsSinceReferenceDate;
    /// Values a caller hands to the records being decoded (for example a store context).
    std::map<std::string, std::any> userInfo;
};

struct EncodingOptions {
    DateStrategy dateStrategy = DateStrategy::secondsSinceReferenceDate;
};

template <class T> struct Coder;
class KeyedDecoder;
class KeyedEncoder;

/// One element of a coding path: a key or a list index, linked to its parent on the stack.
struct CodingPathNode {
    const CodingPathNode* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;

    std::string text() const;
};

/// Reads one JSON value at one place of the document.
class Decoder {
public:
    Decoder(const Value& value, const DecodingOptions& options, const CodingPathNode* path = nullptr)
        : value_(value)
        , options_(options)
        , path_(path) {}

    const Value& value() const { return value_; }
    const DecodingOptions& options() const { return options_; }
    const CodingPathNode* path() const { return path_; }
    std::string codingPath() const { return path_ ? path_->text() : std::string(); }
    bool isNull() const { return value_.is_null(); }

    template <class T> T decode() const { return Coder<T>::decode(*this); }

    /// The value as an object; fails with typeMismatch for anything else.
    KeyedDecoder keyed() const;

    [[noreturn]] void fail(DecodingError::Kind kind, const std::string& detail) const;
    /// Fails with typeMismatch ("expected <expected>, found <kind of the value>"), or with
    /// valueNotFound when the value is null.
    [[noreturn]] void typeMismatch(std::string_view expected) const;

private:
    const Value& value_;
    const DecodingOptions& options_;
    const CodingPathNode* path_;
};

/// Reads the members of one JSON object.
class KeyedDecoder {
public:
    explicit KeyedDecoder(const Decoder& decoder) : decoder_(decoder) {}

    const Decoder& decoder() const { return decoder_; }
    const DecodingOptions& options() const { return decoder_.options(); }

    /// True when the key is present, whatever its value (null included).
    bool contains(std::string_view key) const;

    /// A required member: missing fails with keyNotFound, null with valueNotFound.
    template <class T> T decode(std::string_view key) const {
        const Value* member = find(key);
        CodingPathNode node{decoder_.path(), key};
        if (!member)
            Decoder(decoder_.value(), options(), decoder_.path())
                .fail(DecodingError::Kind::keyNotFound, "no value for key \"" + std::string(key) + "\"");
        Decoder child(*member, options(), &node);
        if (member->is_null() && !acceptsNull<T>())
            child.fail(DecodingError::Kind::valueNotFound, "expected a value, found null");
        return child.template decode<T>();
    }

    /// An optional member: missing or null gives none; any other value must decode.
    template <class T> std::optional<T> decodeIfPresent(std::string_view key) const {
        const Value* member = find(key);
        if (!member || member->is_null())
            return std::nullopt;
        CodingPathNode node{decoder_.path(), key};
        return Decoder(*member, options(), &node).template decode<T>();
    }

    /// Calls `read(const Decoder&)` with the member's decoder when the key is present and not null.
    template <class F> void withMember(std::string_view key, F&& read) const {
        const Value* member = find(key);
        if (!member || member->is_null())
            return;
        CodingPathNode node{decoder_.path(), key};
        read(Decoder(*member, options(), &node));
    }

private:
    template <class T> static constexpr bool acceptsNull() { return std::is_same_v<T, Value>; }
    const Value* find(std::string_view key) const;

    const Decoder& decoder_;
};

class TextWriter;

/// Writes one JSON value: into a tree (`encodeValue`), or straight as text (`encode`), which gives
/// the same bytes as `serialize` of the tree without building it.
class Encoder {
public:
    Encoder(Value& out, const EncodingOptions& options) : out_(&out), options_(options) {}
    Encoder(TextWriter* writer, const EncodingOptions& options);

    const EncodingOptions& options() const { return options_; }
    /// The value as a tree. When writing text, the tree is written out once its coder returns.
    Value& value();

    template <class T> void encode(const T& value) {
        Coder<T>::encode(*this, value);
        if (writer_)
            finishText();
    }
    void set(Value value);
    void setString(const std::string& value);
    void setBool(bool value);
    void setInteger(std::int64_t value);
    void setUnsigned(std::uint64_t value);
    /// A finite number.
    void setNumber(double value);

    /// Makes the value an object and writes its members.
    KeyedEncoder keyed();

private:
    friend class KeyedEncoder;
    template <class> friend struct Coder;

    bool writesText() const { return writer_ != nullptr; }
    /// An integer of either signedness, in the tree or as its digits.
    template <class Whole> void setWhole(Whole value);
    /// An encoder for a value written next in the text (an element or a member).
    Encoder nested() const { return Encoder(writer_, options_); }
    /// Drops what this encoder has written so far, so that the last write wins as in a tree.
    void restartText();
    void appendText(std::string_view text);
    /// Closes an object, or writes null when nothing was written.
    void finishText();

    Value* out_ = nullptr;
    TextWriter* writer_ = nullptr;
    std::size_t textStart_ = 0;
    std::size_t firstMember_ = 0;
    bool isObject_ = false;
    std::optional<Value> tree_;
    const EncodingOptions& options_;
};

class KeyedEncoder {
public:
    KeyedEncoder(Value& object, const EncodingOptions& options) : object_(&object), options_(options) {}

    template <class T> void encode(std::string_view key, const T& value) {
        if (owner_) {
            const MemberStart start = beginMember(key);
            Encoder child = owner_->nested();
            child.encode(value);
            endMember(start);
            return;
        }
        Value& slot = (*object_)[std::string(key)];
        Encoder child(slot, options_);
        child.encode(value);
    }

    /// Writes the member only when it holds a value; never writes null.
    template <class T> void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value)
            encode(key, *value);
    }

private:
    friend class Encoder;
    explicit KeyedEncoder(Encoder& owner) : owner_(&owner), options_(owner.options()) {}
    struct MemberStart {
        std::size_t key;
        std::size_t value;
    };
    /// Keeps the key; answers where the key and the value start.
    MemberStart beginMember(std::string_view key);
    void endMember(MemberStart start);

    Value* object_ = nullptr;
    Encoder* owner_ = nullptr;
    const EncodingOptions& options_;
};

// ---- records ----

template <class T>
concept DecodableRecord = requires(const Decoder& decoder) {
    { T::decode(decoder) } -> std::same_as<T>;
};

template <class T>
concept EncodableRecord = requires(const T& record, Encoder& encoder) { record.encode(encoder); };

template <class T> struct Coder {
    static T decode(const Decoder& decoder)
        requires DecodableRecord<T>
    {
        return T::decode(decoder);
    }
    static void encode(Encoder& encoder, const T& record)
        requires EncodableRecord<T>
    {
        record.encode(encoder);
    }
};

// ---- single values ----

template <> struct Coder<std::string> {
    static std::string decode(const Decoder& decoder);
    static void encode(Encoder& encoder, const std::string& value) { encoder.setString(value); }
};

template <> struct Coder<bool> {
    static bool decode(const Decoder& decoder);
    static void encode(Encoder& encoder, bool value) { encoder.setBool(value); }
};

/// Defined in Json.cpp for every integer width (a free function: clang cannot match an out-of-line
/// member of a constrained partial specialization with its declaration).
template <class T> T decodeInteger(const Decoder& decoder);

/// Every integer width: whole numbers only, in range.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Coder<T> {
    static T decode(const Decoder& decoder) { return decodeInteger<T>(decoder); }
    static void encode(Encoder& encoder, T value) {
        if constexpr (std::is_signed_v<T>)
            encoder.setInteger(value);
        else
            encoder.setUnsigned(value);
    }
};

template <> struct Coder<double> {
    static double decode(const Decoder& decoder);
    static void encode(Encoder& encoder, double value);
};

template <> struct Coder<float> {
    static float decode(const Decoder& decoder);
    /// The shortest decimal text that reads back as the same float (0.1f is written 0.1).
    static void encode(Encoder& encoder, float value);
};

/// A date as a number, by the coder's date strategy.
template <> struct Coder<platform::Date> {
    static platform::Date decode(const Decoder& decoder);
    static void encode(Encoder& encoder, const platform::Date& value);
};

/// Any JSON value, passed through untouched (null included).
template <> struct Coder<Value> {
    static Value decode(const Decoder& decoder) { return decoder.value(); }
    static void encode(Encoder& encoder, const Value& value) { encoder.set(value); }
};

/// A list: fails at its first bad element.
template <class T> struct Coder<std::vector<T>> {
    static std::vector<T> decode(const Decoder& decoder) {
        if (!decoder.value().is_array())
            decoder.typeMismatch("an array");
        std::vector<T> result;
        result.reserve(decoder.value().size());
        std::size_t index = 0;
        for (const auto& element : decoder.value()) {
            CodingPathNode node{decoder.path(), {}, index++, true};
            Decoder child(element, decoder.options(), &node);
            if (element.is_null() && !std::is_same_v<T, Value>)
                child.fail(DecodingError::Kind::valueNotFound, "expected a value, found null");
            result.push_back(child.template decode<T>());
        }
        return result;
    }
    static void encode(Encoder& encoder, const std::vector<T>& values) {
        if (encoder.writesText()) {
            encoder.restartText();
            encoder.appendText("[");
            bool first = true;
            for (const auto& element : values) {
                if (!first)
                    encoder.appendText(",");
                first = false;
                Encoder child = encoder.nested();
                child.encode(element);
            }
            encoder.appendText("]");
            return;
        }
        Value array = Value::array();
        for (const auto& element : values) {
            Value slot;
            Encoder child(slot, encoder.options());
            child.encode(element);
            array.push_back(std::move(slot));
        }
        encoder.set(std::move(array));
    }
};

/// An object of values keyed by text.
template <class T> struct Coder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Decoder& decoder) {
        if (!decoder.value().is_object())
            decoder.typeMismatch("an object");
        std::map<std::string, T> result;
        for (const auto& [key, element] : decoder.value().items()) {
            CodingPathNode node{decoder.path(), key};
            Decoder child(element, decoder.options(), &node);
            if (element.is_null() && !std::is_same_v<T, Value>)
                child.fail(DecodingError::Kind::valueNotFound, "expected a value, found null");
            result.emplace(key, child.template decode<T>());
        }
        return result;
    }
    static void encode(Encoder& encoder, const std::map<std::string, T>& values) {
        if (encoder.writesText()) {
            encoder.restartText();
            auto keyed = encoder.keyed();
            for (const auto& [key, element] : values)
                keyed.encode(key, element);
            return;
        }
        Value object = Value::object();
        for (const auto& [key, element] : values) {
            Encoder child(object[key], encoder.options());
            child.encode(element);
        }
        encoder.set(std::move(object));
    }
};

/// An optional single value (for example an element of a list that may be null).
template <class T> struct Coder<std::optional<T>> {
    static std::optional<T> decode(const Decoder& decoder) {
        if (decoder.isNull())
            return std::nullopt;
        return decoder.template decode<T>();
    }
    static void encode(Encoder& encoder, const std::optional<T>& value) {
        if (value)
            encoder.encode(*value);
        else
            encoder.set(nullptr);
    }
};

// ---- documents ----

/// The deepest nesting of arrays and objects that `parse` accepts. Every record here nests far
/// less; the bound keeps every recursive reader and writer of a parsed value (copies, comparison,
/// `serialize`) well inside the stack, whoever sent the text.
inline constexpr std::size_t kMaxDepth = 256;

/// Parses text: the one way in for JSON from outside (servers, the page, the network, peers).
/// Invalid JSON, or JSON nested deeper than `kMaxDepth`, fails with dataCorrupted.
Value parse(std::string_view text);

/// Writes a value as compact text; text that is not UTF-8 fails with EncodingError.
std::string serialize(const Value& value);

template <class T> T decodeValue(const Value& value, const DecodingOptions& options = {}) {
    return Decoder(value, options).template decode<T>();
}

template <class T> T decode(std::string_view text, const DecodingOptions& options = {}) {
    return decodeValue<T>(parse(text), options);
}

template <class T> Value encodeValue(const T& value, const EncodingOptions& options = {}) {
    Value out;
    Encoder encoder(out, options);
    encoder.encode(value);
    return out;
}

/// Writes a value straight as text through `write`; the same bytes as `serialize(encodeValue(...))`.
std::string encodeText(const EncodingOptions& options, void (*write)(Encoder&, const void*), const void* value);

template <class T> std::string encode(const T& value, const EncodingOptions& options = {}) {
    return encodeText(
        options, [](Encoder& encoder, const void* what) { encoder.encode(*static_cast<const T*>(what)); }, &value);
}

} // namespace quro::json
