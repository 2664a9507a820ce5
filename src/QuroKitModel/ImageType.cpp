/*
 * Maps picture types to and from raw numbers and their URL names through one name table indexed by
 * raw value.
 */
#include "QuroKitModel/ImageType.h"

#include <array>
#include <string>

namespace quro {

namespace {

// The order must match the enum's raw values 0 to 11, since `name` indexes this table by raw
// value.
constexpr std::array<std::string_view, 12> kNames = {
    "Primary", "Art", "Backdrop",   "Banner", "Logo",    "Thumb",
    "Disc",    "Box", "Screenshot", "Menu",   "Chapter", "BoxRear",
};

} // namespace

std::optional<ImageType> imageTypeFromRawValue(long long rawValue) {
    if (rawValue >= 0 && rawValue < static_cast<long long>(kNames.size()))
        return static_cast<ImageType>(rawValue);
    return std::nullopt;
}

std::string_view name(ImageType type) {
    return kNames.at(static_cast<std::size_t>(rawValue(type)));
}

ImageType json::Coder<ImageType>::decode(const Decoder& decoder) {
    auto raw = decoder.decode<std::int64_t>();
    auto type = imageTypeFromRawValue(raw);
    // A number outside the range reports dataCorrupted along with the number, e.g. 12.
    if (!type)
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "cannot initialize ImageType from invalid Int value " + std::to_string(raw));
    return *type;
}

} // namespace quro
