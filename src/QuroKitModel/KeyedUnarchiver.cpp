/*
 * Decodes a parsed archive tape into an ObjectGraph, checking each node's class against the
 * caller's allowed list before building anything for it. `unarchivedObject` reads the tape and
 * hands the root to `decodeGraph`. Arrays and dictionaries recurse with the same list. An object
 * node is resolved to a record class through the process-wide name map filled by `setClass`, or
 * else the built-in names, and is then built by that record's `initWithCoder` with a
 * `KeyedUnarchiver` placed on the node. Any `SecureDecodingError` raised in that recursion unwinds
 * to `unarchivedObject`, which turns it into none.
 */
#include "QuroKitModel/KeyedUnarchiver.h"

#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/MediaStream.h"
#include "QuroKitModel/NameIdPair.h"
#include "QuroKitModel/UserItemDataDto.h"
#include "platform/NoDestructor.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace quro {

namespace {

// A function-local static, so it is constructed on first use whichever translation unit calls
// first; it guards every access to `mappedClassNames`.
std::mutex& classNamesMutex() {
    static std::mutex mutex;
    return mutex;
}

// `std::less<>` lets `find` take the caller's string_view without building a std::string for each
// lookup.
std::map<std::string, CodedClass, std::less<>>& mappedClassNames() {
    static platform::NoDestructor<std::map<std::string, CodedClass, std::less<>>> names;
    return *names;
}

// The only classes a named object can decode as; `setClass` refuses any other, and `makeRecord`
// builds exactly these.
constexpr CodedClass kRecordClasses[] = {CodedClass::NameIdPair, CodedClass::UserItemDataDto,
                                         CodedClass::MediaSourceInfo, CodedClass::MediaStream};

// Mapped names are searched first, so a `setClass` mapping wins over a built-in name. The lock
// covers only the map; the fallback loop reads a constant array.
std::optional<CodedClass> recordClassNamed(std::string_view className) {
    {
        std::lock_guard lock(classNamesMutex());
        auto& names = mappedClassNames();
        if (auto found = names.find(className); found != names.end())
            return found->second;
    }
    for (CodedClass codedClass : kRecordClasses)
        if (className == archivedClassName(codedClass))
            return codedClass;
    return std::nullopt;
}

// Linear search; an empty span allows nothing, so every node fails its check.
bool allows(std::span<const CodedClass> allowedClasses, CodedClass codedClass) {
    return std::find(allowedClasses.begin(), allowedClasses.end(), codedClass) != allowedClasses.end();
}

// 2^63, the exclusive upper bound of int64 as a double; INT64_MAX itself is not representable and
// rounds up to this value.
constexpr double kTwoTo63 = 9223372036854775808.0;
// 2^128 - 2^103: the doubles below it round to a finite float (at most the largest one).
constexpr double kFloatRoundingLimit = 340282356779733661637539395458142568448.0;

using Kind = ArchiveValue::Kind;
using Index = ArchiveTape::Index;

// The four kinds a numeric field accepts; under a numeric key any other kind makes `number` throw.
bool isNumber(Kind kind) {
    return kind == Kind::boolean || kind == Kind::integer || kind == Kind::real || kind == Kind::float32;
}

// Only the floating kinds; bool and integer give none, so callers test those first.
std::optional<double> numberAsDouble(const ArchiveTape& tape, Index number) {
    if (tape.kind(number) == Kind::real)
        return tape.real(number);
    if (tape.kind(number) == Kind::float32)
        return tape.float32(number);
    return std::nullopt;
}

// Only exact 0 or 1 convert: integer 2 or real 0.5 give none rather than a truthiness, and NaN
// gives none.
std::optional<bool> toBool(const ArchiveTape& tape, Index number) {
    if (tape.kind(number) == Kind::boolean)
        return tape.boolean(number);
    if (tape.kind(number) == Kind::integer) {
        const auto integer = tape.integer(number);
        if (integer == 0 || integer == 1)
            return integer == 1;
        return std::nullopt;
    }
    auto real = numberAsDouble(tape, number);
    if (real && (*real == 0.0 || *real == 1.0))
        return *real == 1.0;
    return std::nullopt;
}

// Bool and integer pass straight through; a real must be finite, whole and in [-2^63, 2^63).
// Example: 3.0 gives 3, 3.5 gives none, 1e19 gives none; -2^63 is accepted because it is exactly
// representable.
std::optional<std::int64_t> toInt64(const ArchiveTape& tape, Index number) {
    if (tape.kind(number) == Kind::boolean)
        return tape.boolean(number) ? 1 : 0;
    if (tape.kind(number) == Kind::integer)
        return tape.integer(number);
    auto real = numberAsDouble(tape, number);
    if (!real || !std::isfinite(*real) || std::trunc(*real) != *real || *real < -kTwoTo63 || *real >= kTwoTo63)
        return std::nullopt;
    return static_cast<std::int64_t>(*real);
}

std::optional<double> toDouble(const ArchiveTape& tape, Index number) {
    if (tape.kind(number) == Kind::boolean)
        return tape.boolean(number) ? 1.0 : 0.0;
    if (tape.kind(number) == Kind::integer) {
        // Example: 2^53+1 becomes 2^53 as a double, which converts back to 2^53, not the original,
        // so the result is none.
        const auto integer = tape.integer(number);
        const auto real = static_cast<double>(integer);
        // Exact only when the double converts back to the same integer.
        if (real >= kTwoTo63 || static_cast<std::int64_t>(real) != integer)
            return std::nullopt;
        return real;
    }
    return numberAsDouble(tape, number);
}

// A float32 is returned unchanged. Infinities and NaN from a real pass through the cast as they
// are; only finite doubles at or beyond the limit give none.
std::optional<float> toFloat(const ArchiveTape& tape, Index number) {
    switch (tape.kind(number)) {
    case Kind::float32:
        return tape.float32(number);
    case Kind::real: {
        const double real = tape.real(number);
        if (std::isfinite(real) && std::fabs(real) >= kFloatRoundingLimit)
            return std::nullopt;
        return static_cast<float>(real);
    }
    case Kind::boolean:
        return tape.boolean(number) ? 1.0f : 0.0f;
    // `number` lets only the four numeric kinds through, so the remaining kind here is integer.
    default: {
        const auto integer = tape.integer(number);
        const auto single = static_cast<float>(integer);
        // Same round-trip rule as for doubles, at float precision: 16777217 (2^24+1) becomes
        // 16777216 and gives none.
        if (static_cast<double>(single) >= kTwoTo63 || static_cast<std::int64_t>(single) != integer)
            return std::nullopt;
        return single;
    }
    }
}

// The coder passed in is placed on the object node; each record's `initWithCoder` reads its fields
// through it.
std::shared_ptr<SecureCoding> makeRecord(CodedClass codedClass, const KeyedUnarchiver& coder) {
    switch (codedClass) {
    case CodedClass::NameIdPair:
        return NameIdPair::initWithCoder(coder);
    case CodedClass::UserItemDataDto:
        return UserItemDataDto::initWithCoder(coder);
    case CodedClass::MediaSourceInfo:
        return MediaSourceInfo::initWithCoder(coder);
    case CodedClass::MediaStream:
        return MediaStream::initWithCoder(coder);
    case CodedClass::NSArray:
    case CodedClass::NSString:
    case CodedClass::NSDictionary:
        break;
    }
    // The container classes never come out of `recordClassNamed`; this throw also covers any case
    // that falls through.
    throw SecureDecodingError("a named object cannot be an array, a text or a dictionary");
}

} // namespace

// A tape that fails to read, or a nil root, gives none without entering the decoder. Only
// `SecureDecodingError` is caught here.
std::optional<ObjectGraph> KeyedUnarchiver::unarchivedObject(std::span<const CodedClass> allowedClasses,
                                                             std::span<const std::uint8_t> data) {
    auto tape = ArchiveTape::read(data);
    if (!tape || tape->kind(ArchiveTape::root) == Kind::nil)
        return std::nullopt;
    try {
        return decodeGraph(*tape, ArchiveTape::root, allowedClasses);
    } catch (const SecureDecodingError&) {
        return std::nullopt;
    }
}

// Classes outside `kRecordClasses` are ignored without notice. `insert_or_assign` replaces an
// earlier mapping of the same name, and the name is copied into the map.
void KeyedUnarchiver::setClass(CodedClass codedClass, std::string_view className) {
    if (std::find(std::begin(kRecordClasses), std::end(kRecordClasses), codedClass) == std::end(kRecordClasses))
        return;
    std::lock_guard lock(classNamesMutex());
    mappedClassNames().insert_or_assign(std::string(className), codedClass);
}

ObjectGraph KeyedUnarchiver::decodeGraph(const ArchiveTape& tape, Index node,
                                          std::span<const CodedClass> allowedClasses) {
    // Each container's class is checked before any child is visited, so a disallowed container
    // fails without decoding its contents.
    switch (tape.kind(node)) {
    case Kind::array: {
        if (!allows(allowedClasses, CodedClass::NSArray))
            throw SecureDecodingError("NSArray is not allowed here");
        std::vector<ObjectGraph> elements;
        elements.reserve(tape.count(node));
        // Children lie between `firstChild(node)` and `next(node)`; stepping with `next` skips
        // each child's whole subtree.
        for (auto element = ArchiveTape::firstChild(node); element < tape.next(node); element = tape.next(element))
            elements.push_back(decodeGraph(tape, element, allowedClasses));
        return ObjectGraph(std::move(elements));
    }
    case Kind::string:
        if (!allows(allowedClasses, CodedClass::NSString))
            throw SecureDecodingError("NSString is not allowed here");
        return ObjectGraph::string(std::string(tape.text(node)));
    case Kind::dictionary: {
        if (!allows(allowedClasses, CodedClass::NSDictionary))
            throw SecureDecodingError("NSDictionary is not allowed here");
        ObjectGraph::Dictionary entries;
        // Dictionary members are key nodes stepped with `nextMember`; each entry's value is found
        // through `memberValue`.
        for (auto key = ArchiveTape::firstChild(node); key < tape.next(node); key = tape.nextMember(key))
            entries.emplace(tape.text(key), decodeGraph(tape, ArchiveTape::memberValue(key), allowedClasses));
        return ObjectGraph::dictionary(std::move(entries));
    }
    case Kind::object:
        break;
    // Numbers, booleans and nil are rejected both as the root and as container elements.
    default:
        throw SecureDecodingError("a number or nil where an object is expected");
    }
    // The text of an object node is its class name. The checks run in a fixed order: unknown name,
    // then not allowed, then no secure coding.
    auto codedClass = recordClassNamed(tape.text(node));
    if (!codedClass)
        throw SecureDecodingError("an unknown class name");
    if (!allows(allowedClasses, *codedClass))
        throw SecureDecodingError("a class that is not allowed here");
    if (!supportsSecureCoding(*codedClass))
        throw SecureDecodingError("a class without secure coding");
    return ObjectGraph(makeRecord(*codedClass, KeyedUnarchiver(tape, node)));
}

// Searches two ranges: from the hint to the end, then from the first member up to the hint.
// Example: members A, B, C; after A is read the hint is B, so B is found at once, and re-reading A
// wraps into the second range. `next_` moves past a found key even when its value is nil. With
// duplicate keys, the first one met from the hint wins.
std::optional<ArchiveTape::Index> KeyedUnarchiver::member(std::string_view key) const {
    const Index hint = next_;
    const Index end = tape_.next(object_);
    // From the hint to the end, then from the first member up to the hint.
    for (auto [from, until] : {std::pair{hint, end}, std::pair{ArchiveTape::firstChild(object_), hint}}) {
        for (Index at = from; at < until; at = tape_.nextMember(at)) {
            if (tape_.text(at) != key)
                continue;
            next_ = tape_.nextMember(at);
            const Index value = ArchiveTape::memberValue(at);
            if (tape_.kind(value) == Kind::nil)
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<std::string>& field) const {
    // Reset first, so an absent or nil key leaves the field unset rather than keeping an earlier
    // value.
    field.reset();
    auto value = member(key);
    if (!value)
        return;
    if (tape_.kind(*value) != Kind::string)
        throw SecureDecodingError("a value that is not a string where a string is expected");
    field.emplace(tape_.text(*value));
}

// Strict about kind, since a non-number throws, but absent or nil gives none; conversion failures
// are left to the callers.
std::optional<ArchiveTape::Index> KeyedUnarchiver::number(std::string_view key) const {
    auto value = member(key);
    if (value && !isNumber(tape_.kind(*value)))
        throw SecureDecodingError("a value that is not a number where a number is expected");
    return value;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<bool>& field) const {
    auto value = number(key);
    // A number the field cannot hold gives unset rather than an error.
    field = value ? toBool(tape_, *value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<std::int64_t>& field) const {
    auto value = number(key);
    field = value ? toInt64(tape_, *value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<double>& field) const {
    auto value = number(key);
    field = value ? toDouble(tape_, *value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<float>& field) const {
    auto value = number(key);
    field = value ? toFloat(tape_, *value) : std::nullopt;
}

// A nested object is checked against this key's own allowed list, not the root's. Its errors
// propagate out to `unarchivedObject`.
std::optional<ObjectGraph> KeyedUnarchiver::decodeObject(std::string_view key,
                                                         std::span<const CodedClass> allowedClasses) const {
    auto value = member(key);
    if (!value)
        return std::nullopt;
    return decodeGraph(tape_, *value, allowedClasses);
}

} // namespace quro
