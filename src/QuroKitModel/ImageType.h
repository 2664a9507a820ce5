// The kinds of picture the server keeps for a library item.
#pragma once

#include "platform/Json.h"

#include <optional>
#include <string_view>

namespace quro {

enum class ImageType : int {
    Primary = 0,
    Art = 1,
    Backdrop = 2,
    Banner = 3,
    Logo = 4,
    Thumb = 5,
    Disc = 6,
    Box = 7,
    Screenshot = 8,
    Menu = 9,
    Chapter = 10,
    BoxRear = 11,
};

/// 0 to 11 give their case; any other number gives none.
std::optional<ImageType> imageTypeFromRawValue(long long rawValue);
inline int rawValue(ImageType type) {
    return static_cast<int>(type);
}

/// The name used in image URLs and picture file names: "Primary" ... "BoxRear".
std::string_view name(ImageType type);

namespace json {

/// One integer, its raw value. A number outside 0 to 11 fails with dataCorrupted, a value that is
/// not an integer with typeMismatch.
template <> struct Coder<ImageType> {
    static ImageType decode(const Decoder& decoder);
    static void encode(Encoder& encoder, ImageType type) { encoder.set(rawValue(type)); }
};

} // namespace json
} // namespace quro
