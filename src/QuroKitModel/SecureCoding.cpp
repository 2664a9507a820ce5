#include "QuroKitModel/SecureCoding.h"

#include <array>
#include <atomic>

namespace quro {

namespace {

constexpr std::size_t kClassCount = 5;

std::array<std::atomic<bool>, kClassCount>& secureCodingFlags() {
    static std::array<std::atomic<bool>, kClassCount> flags = {true, true, true, true, true};
    return flags;
}

} // namespace

std::string_view plainName(CodedClass codedClass) {
    switch (codedClass) {
    case CodedClass::NSArray:
        return "NSArray";
    case CodedClass::NameIdPair:
        return "NameIdPair";
    case CodedClass::UserItemDataDto:
        return "UserItemDataDto";
    case CodedClass::MediaSourceInfo:
        return "MediaSourceInfo";
    case CodedClass::MediaStream:
        return "MediaStream";
    }
    return {};
}

std::string archivedClassName(CodedClass codedClass) { return "QuroKitModel." + std::string(plainName(codedClass)); }

bool supportsSecureCoding(CodedClass codedClass) {
    return secureCodingFlags().at(static_cast<std::size_t>(codedClass)).load();
}

void setSupportsSecureCoding(CodedClass codedClass, bool supports) {
    secureCodingFlags().at(static_cast<std::size_t>(codedClass)).store(supports);
}

} // namespace quro
