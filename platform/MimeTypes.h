// Content types of the files the loopback server hands to the web view, chosen by file extension.
#pragma once

#include <filesystem>
#include <string_view>

namespace quro::platform {

/// The Content-Type for `file`, by its extension (case-insensitive): the web client's own files
/// (pages, scripts, styles, images, fonts, WebAssembly) and the media and subtitle files the
/// application keeps. Text types carry "charset=utf-8". Anything else is
/// "application/octet-stream", so the web view never guesses a type from the content.
std::string_view mimeTypeForPath(const std::filesystem::path& file);

} // namespace quro::platform
