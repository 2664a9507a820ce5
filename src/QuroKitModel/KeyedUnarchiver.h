// Reads records from a keyed archive with secure decoding.
//
// `unarchivedObject` accepts as the root only an object of one of the allowed classes or, when
// `NSArray` is allowed, an array whose elements are all allowed too; likewise a text only when
// `NSString` is allowed and a dictionary, whose entries are all allowed too, only when
// `NSDictionary` is. A record's `initWithCoder`
// then reads its fields with the `decode` members, which are lenient about numbers and strict
// about classes:
//  - a text field takes only a string; absent or nil gives unset;
//  - a number or boolean field takes only a number (bool, integer, double or float) and converts
//    it to the field's type; absent, nil, or a number that the type cannot hold gives unset
//    (a boolean converts only from 0 and 1; an integer only from whole numbers in range; a double
//    only from integers it holds exactly; a float from any double in its range, rounded);
//  - a value of another class under a key throws `SecureDecodingError`, which
//    `unarchivedObject` turns into no value for the whole archive.
//
// Class names: "QuroKitModel.<plain name>" names a record class; `setClass` adds other names for
// the whole process (archives from the earlier module name "QuroKit."). Any other name fails.
#pragma once

#include "QuroKitModel/ArchiveTape.h"
#include "QuroKitModel/SecureCoding.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quro {

/// A value of a class that its key or the root does not allow. Thrown only while unarchiving.
class SecureDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KeyedUnarchiver {
public:
    /// The root of `data` when it is a well-formed archive that passes the class checks; otherwise
    /// none. Never throws.
    static std::optional<ObjectGraph> unarchivedObject(std::span<const CodedClass> allowedClasses,
                                                       std::span<const std::uint8_t> data);

    /// From now on, in the whole process, objects named `className` read as `codedClass`.
    /// Only record classes can be mapped.
    static void setClass(CodedClass codedClass, std::string_view className);

    void decode(std::string_view key, std::optional<std::string>& field) const;
    void decode(std::string_view key, std::optional<bool>& field) const;
    void decode(std::string_view key, std::optional<std::int64_t>& field) const;
    void decode(std::string_view key, std::optional<double>& field) const;
    void decode(std::string_view key, std::optional<float>& field) const;

    /// The records under `key`, of the allowed classes only; none when absent or nil.
    std::optional<ObjectGraph> decodeObject(std::string_view key, std::span<const CodedClass> allowedClasses) const;

private:
    using Index = ArchiveTape::Index;

    KeyedUnarchiver(const ArchiveTape& tape, Index object)
        : tape_(tape)
        , object_(object)
        , next_(ArchiveTape::firstChild(object)) {}

    static ObjectGraph decodeGraph(const ArchiveTape& tape, Index node, std::span<const CodedClass> allowedClasses);
    /// The value of the member under `key`; none when absent or nil.
    std::optional<Index> member(std::string_view key) const;
    /// The number under `key`; none when absent or nil; throws for another class.
    std::optional<Index> number(std::string_view key) const;

    const ArchiveTape& tape_;
    const Index object_;
    /// The key looked at first: records read their fields in the order written.
    mutable Index next_;
};

} // namespace quro
