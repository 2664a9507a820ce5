#include "QuroKitModel/KeyedUnarchiver.h"

#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/MediaStream.h"
#include "QuroKitModel/NameIdPair.h"
#include "QuroKitModel/UserItemDataDto.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace quro {

namespace {

std::mutex& classNamesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, CodedClass, std::less<>>& mappedClassNames() {
    static std::map<std::string, CodedClass, std::less<>> names;
    return names;
}

constexpr CodedClass kRecordClasses[] = {CodedClass::NameIdPair, CodedClass::UserItemDataDto,
                                         CodedClass::MediaSourceInfo, CodedClass::MediaStream};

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

bool allows(std::span<const CodedClass> allowedClasses, CodedClass codedClass) {
    return std::find(allowedClasses.begin(), allowedClasses.end(), codedClass) != allowedClasses.end();
}

constexpr double kTwoTo63 = 9223372036854775808.0;
// 2^128 - 2^103: the doubles below it round to a finite float (at most the largest one).
constexpr double kFloatRoundingLimit = 340282356779733661637539395458142568448.0;

std::optional<double> numberAsDouble(const ArchiveValue& value) {
    if (auto real = value.asReal())
        return *real;
    if (auto single = value.asFloat())
        return *single;
    return std::nullopt;
}

std::optional<bool> toBool(const ArchiveValue& value) {
    if (auto boolean = value.asBool())
        return *boolean;
    if (auto integer = value.asInteger()) {
        if (*integer == 0 || *integer == 1)
            return *integer == 1;
        return std::nullopt;
    }
    auto real = numberAsDouble(value);
    if (real && (*real == 0.0 || *real == 1.0))
        return *real == 1.0;
    return std::nullopt;
}

std::optional<std::int64_t> toInt64(const ArchiveValue& value) {
    if (auto boolean = value.asBool())
        return *boolean ? 1 : 0;
    if (auto integer = value.asInteger())
        return *integer;
    auto real = numberAsDouble(value);
    if (!real || !std::isfinite(*real) || std::trunc(*real) != *real || *real < -kTwoTo63 || *real >= kTwoTo63)
        return std::nullopt;
    return static_cast<std::int64_t>(*real);
}

std::optional<double> toDouble(const ArchiveValue& value) {
    if (auto boolean = value.asBool())
        return *boolean ? 1.0 : 0.0;
    if (auto integer = value.asInteger()) {
        const auto real = static_cast<double>(*integer);
        // Exact only when the double converts back to the same integer.
        if (real >= kTwoTo63 || static_cast<std::int64_t>(real) != *integer)
            return std::nullopt;
        return real;
    }
    return numberAsDouble(value);
}

std::optional<float> toFloat(const ArchiveValue& value) {
    if (auto single = value.asFloat())
        return *single;
    if (auto real = value.asReal()) {
        if (std::isfinite(*real) && std::fabs(*real) >= kFloatRoundingLimit)
            return std::nullopt;
        return static_cast<float>(*real);
    }
    if (auto boolean = value.asBool())
        return *boolean ? 1.0f : 0.0f;
    auto integer = value.asInteger();
    const auto single = static_cast<float>(*integer);
    if (static_cast<double>(single) >= kTwoTo63 || static_cast<std::int64_t>(single) != *integer)
        return std::nullopt;
    return single;
}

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
    throw SecureDecodingError("a named object cannot be an array, a text or a dictionary");
}

} // namespace

std::optional<ObjectGraph> KeyedUnarchiver::unarchivedObject(std::span<const CodedClass> allowedClasses,
                                                             std::span<const std::uint8_t> data) {
    auto root = readArchive(data);
    if (!root || root->isNil())
        return std::nullopt;
    try {
        return decodeGraph(*root, allowedClasses);
    } catch (const SecureDecodingError&) {
        return std::nullopt;
    }
}

void KeyedUnarchiver::setClass(CodedClass codedClass, std::string_view className) {
    if (std::find(std::begin(kRecordClasses), std::end(kRecordClasses), codedClass) == std::end(kRecordClasses))
        return;
    std::lock_guard lock(classNamesMutex());
    mappedClassNames().insert_or_assign(std::string(className), codedClass);
}

ObjectGraph KeyedUnarchiver::decodeGraph(const ArchiveValue& value, std::span<const CodedClass> allowedClasses) {
    if (auto array = value.asArray()) {
        if (!allows(allowedClasses, CodedClass::NSArray))
            throw SecureDecodingError("NSArray is not allowed here");
        std::vector<ObjectGraph> elements;
        elements.reserve(array->size());
        for (const auto& element : *array)
            elements.push_back(decodeGraph(element, allowedClasses));
        return ObjectGraph(std::move(elements));
    }
    if (auto text = value.asString()) {
        if (!allows(allowedClasses, CodedClass::NSString))
            throw SecureDecodingError("NSString is not allowed here");
        return ObjectGraph::string(*text);
    }
    if (auto dictionary = value.asDictionary()) {
        if (!allows(allowedClasses, CodedClass::NSDictionary))
            throw SecureDecodingError("NSDictionary is not allowed here");
        ObjectGraph::Dictionary entries;
        for (const auto& [key, entry] : *dictionary)
            entries.emplace(key, decodeGraph(entry, allowedClasses));
        return ObjectGraph::dictionary(std::move(entries));
    }
    auto object = value.asObject();
    if (!object)
        throw SecureDecodingError("a number or nil where an object is expected");
    auto codedClass = recordClassNamed(object->className);
    if (!codedClass)
        throw SecureDecodingError("an unknown class name");
    if (!allows(allowedClasses, *codedClass))
        throw SecureDecodingError("a class that is not allowed here");
    if (!supportsSecureCoding(*codedClass))
        throw SecureDecodingError("a class without secure coding");
    return ObjectGraph(makeRecord(*codedClass, KeyedUnarchiver(*object)));
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<std::string>& field) const {
    field.reset();
    const ArchiveValue* value = object_.find(key, next_);
    if (!value || value->isNil())
        return;
    auto text = value->asString();
    if (!text)
        throw SecureDecodingError("a value that is not a string where a string is expected");
    field = *text;
}

const ArchiveValue* KeyedUnarchiver::number(std::string_view key) const {
    const ArchiveValue* value = object_.find(key, next_);
    if (!value || value->isNil())
        return nullptr;
    if (!value->isNumber())
        throw SecureDecodingError("a value that is not a number where a number is expected");
    return value;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<bool>& field) const {
    auto value = number(key);
    field = value ? toBool(*value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<std::int64_t>& field) const {
    auto value = number(key);
    field = value ? toInt64(*value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<double>& field) const {
    auto value = number(key);
    field = value ? toDouble(*value) : std::nullopt;
}

void KeyedUnarchiver::decode(std::string_view key, std::optional<float>& field) const {
    auto value = number(key);
    field = value ? toFloat(*value) : std::nullopt;
}

std::optional<ObjectGraph> KeyedUnarchiver::decodeObject(std::string_view key,
                                                         std::span<const CodedClass> allowedClasses) const {
    const ArchiveValue* value = object_.find(key, next_);
    if (!value || value->isNil())
        return std::nullopt;
    return decodeGraph(*value, allowedClasses);
}

} // namespace quro
