// Standard base64 (padded, no line breaks) for bytes kept in text: files and frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

std::string encodeBase64(std::string_view bytes);

/// The bytes of a canonical base64 text, the only form `encodeBase64` writes; none for any other
/// text (characters outside the alphabet, missing padding, line breaks), which GLib's lenient
/// decoder would otherwise skip.
std::optional<std::string> decodeBase64(const std::string& text);

} // namespace quro::platform
