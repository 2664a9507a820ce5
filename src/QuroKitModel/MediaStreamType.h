// The kind of a media stream. A case is held as its number (what the stream accessors hand out);
// its name is what JSON and archives carry.
#pragma once

#include "platform/Json.h"

#include <optional>
#include <string_view>

namespace quro {

enum class MediaStreamType : int {
    Unknown = 0,
    Audio = 1,
    Video = 2,
    Subtitle = 3,
    EmbeddedImage = 4,
    Attachment = 5,
    Data = 6,
};

/// "Unknown", "Audio", "Video", "Subtitle", "EmbeddedImage", "Attachment", "Data".
std::string_view name(MediaStreamType type);

/// The case of exactly that name (case-sensitive); any other text gives none.
std::optional<MediaStreamType> mediaStreamType(std::string_view name);

namespace json {

/// A JSON string holding one of the names. Another string fails with dataCorrupted, another kind
/// with typeMismatch; the error names the key and the kind of value, never the value itself.
template <> struct Coder<MediaStreamType> {
    static MediaStreamType decode(const Decoder& decoder);
    static void encode(Encoder& encoder, MediaStreamType type) { encoder.set(std::string(name(type))); }
};

} // namespace json
} // namespace quro
