// Our keyed archive: a tree of values whose objects carry a class name, and its byte form.
//
// The tree keeps what a keyed archive must keep: the keys, the kind of every value (text, bool,
// 64-bit integer, double, 32-bit float, nil, array, object, dictionary), so an integer never turns
// into a double and int64 extremes survive, and the class name of every object.
//
// Byte form, versions 1 and 2 (little endian; "varint" is unsigned LEB128 of at most 10 bytes):
//     archive := "QKA" version value         (nothing may follow the value)
//     value   := 0x00                        nil
//              | 0x01 text                   text := length(varint) UTF-8 bytes
//              | 0x02 | 0x03                 false | true
//              | 0x04 zigzag(varint)         64-bit integer
//              | 0x05 8 bytes                double (IEEE 754)
//              | 0x06 4 bytes                float (IEEE 754)
//              | 0x07 count(varint) value*   array; an array holds no nil
//              | 0x08 text count(varint) (text value)*
//                                            object: class name, then its members; keys unique
//              | 0x09 count(varint) (text value)*
//                                            dictionary (version 2 only): keys unique, no nil
// The writer uses the lowest version that holds the tree: 2 only when it holds a dictionary, so
// archives without one stay readable by readers of version 1.
// `readArchive` refuses anything else (unknown tags, truncation, over-long varints, text that is
// not UTF-8, duplicate keys, nesting deeper than `maximumArchiveDepth`, trailing bytes) by
// answering none; it never throws and never allocates more than the input can describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quro {

using ArchiveBytes = std::vector<std::uint8_t>;

struct ArchiveObject;

/// One value of an archive. Arrays and objects are shared, immutable once built.
class ArchiveValue {
public:
    enum class Kind { nil, string, boolean, integer, real, float32, array, object, dictionary };
    using Array = std::vector<ArchiveValue>;
    /// Keyed by text; holds no nil.
    using Dictionary = std::map<std::string, ArchiveValue, std::less<>>;

    ArchiveValue() = default; ///< nil

    static ArchiveValue string(std::string text);
    static ArchiveValue boolean(bool value);
    static ArchiveValue integer(std::int64_t value);
    static ArchiveValue real(double value);
    static ArchiveValue float32(float value);
    static ArchiveValue array(Array elements);
    static ArchiveValue object(ArchiveObject object);
    static ArchiveValue dictionary(Dictionary entries);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNil() const { return kind() == Kind::nil; }
    /// True for the kinds a number object holds: bool, integer, double, float.
    bool isNumber() const;

    /// The value when it is of that kind, otherwise null.
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asReal() const { return std::get_if<double>(&storage_); }
    const float* asFloat() const { return std::get_if<float>(&storage_); }
    const Array* asArray() const;
    const ArchiveObject* asObject() const;
    const Dictionary* asDictionary() const;

private:
    // The alternatives are in the order of Kind.
    using Storage = std::variant<std::monostate, std::string, bool, std::int64_t, double, float,
                                 std::shared_ptr<const Array>, std::shared_ptr<const ArchiveObject>,
                                 std::shared_ptr<const Dictionary>>;
    explicit ArchiveValue(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_;
};

/// An archived object: its class name and its members in the order they were written.
struct ArchiveObject {
    std::string className;
    std::vector<std::pair<std::string, ArchiveValue>> members;

    /// The member under `key`, or null when there is none.
    const ArchiveValue* find(std::string_view key) const;
};

/// Objects and arrays nested deeper than this do not read.
inline constexpr std::size_t maximumArchiveDepth = 32;

/// The byte form of `root`.
ArchiveBytes writeArchive(const ArchiveValue& root);

/// The tree in `bytes`, or none when they are not a well-formed archive of version 1 or 2.
std::optional<ArchiveValue> readArchive(std::span<const std::uint8_t> bytes);

} // namespace quro
