// How a subtitle stream reaches the player. A case is held as its number (what the stream
// accessors hand out); its name is what JSON and archives carry.
#pragma once

#include "platform/Json.h"

#include <optional>
#include <string_view>

namespace quro {

enum class SubtitleDeliveryMethod : int {
    Encode = 0,
    Embed = 1,
    External = 2,
    Hls = 3,
    VideoSideData = 4,
};

/// "Encode", "Embed", "External", "Hls", "VideoSideData".
std::string_view name(SubtitleDeliveryMethod method);

/// The case of exactly that name (case-sensitive); any other text gives none.
std::optional<SubtitleDeliveryMethod> subtitleDeliveryMethod(std::string_view name);

namespace json {

/// A JSON string holding one of the names. Another string fails with dataCorrupted, another kind
/// with typeMismatch; the error names the key and the kind of value, never the value itself.
template <> struct Coder<SubtitleDeliveryMethod> {
    static SubtitleDeliveryMethod decode(const Decoder& decoder);
    static void encode(Encoder& encoder, SubtitleDeliveryMethod method) { encoder.set(std::string(name(method))); }
};

} // namespace json
} // namespace quro
