/*
 * Names SubtitleDeliveryMethod cases by using the enum's number as an index into one table. That
 * table serves naming, lookup by name and JSON decoding alike.
 */
#include "QuroKitModel/SubtitleDeliveryMethod.h"

#include "QuroKitModel/NamedCase.h"

namespace quro {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"Encode", "Embed", "External", "Hls", "VideoSideData"};

} // namespace

// at throws std::out_of_range for a number outside 0 to 4.
std::string_view name(SubtitleDeliveryMethod method) { return kNames.at(static_cast<std::size_t>(method)); }

std::optional<SubtitleDeliveryMethod> subtitleDeliveryMethod(std::string_view name) {
    return detail::caseNamed<SubtitleDeliveryMethod>(kNames, name);
}

SubtitleDeliveryMethod json::Coder<SubtitleDeliveryMethod>::decode(const Decoder& decoder) {
    return detail::decodeNamedCase<SubtitleDeliveryMethod>(decoder, kNames, "SubtitleDeliveryMethod");
}

} // namespace quro
