/*
 * Maps MediaStreamType cases to and from their names through one table indexed by case number;
 * JSON decoding uses the same table.
 */
#include "QuroKitModel/MediaStreamType.h"

#include "QuroKitModel/NamedCase.h"

namespace quro {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"Unknown",       "Audio",      "Video", "Subtitle",
                                                    "EmbeddedImage", "Attachment", "Data"};

} // namespace

// at throws std::out_of_range for a value outside 0 to 6 instead of reading past the table.
std::string_view name(MediaStreamType type) { return kNames.at(static_cast<std::size_t>(type)); }

std::optional<MediaStreamType> mediaStreamType(std::string_view name) {
    return detail::caseNamed<MediaStreamType>(kNames, name);
}

MediaStreamType json::Coder<MediaStreamType>::decode(const Decoder& decoder) {
    return detail::decodeNamedCase<MediaStreamType>(decoder, kNames, "MediaStreamType");
}

} // namespace quro
