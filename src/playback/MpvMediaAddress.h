// Which addresses from the page or the server the native player hands to the engine.
//
// The engine opens far more than files and web streams (file descriptors, filter graphs, edit
// lists, ...), so the player passes only two kinds of address, each as one command argument:
// - a file inside Documents: an absolute path that lies there is kept; any other path is taken
//   relative to Documents and confined to it (no "..", no link leading out, no NUL);
// - an "http" or "https" URL (the scheme in any letter case).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// `path` as a file inside `documents`, or none when it would lie outside.
std::optional<std::string> documentsFilePath(std::string_view path, const std::filesystem::path& documents);

/// True for an "http://" or "https://" URL without NUL, CR or LF.
bool isStreamUrl(std::string_view address);

/// A path beginning with "/" as `documentsFilePath`; anything else only when it is a stream URL.
std::optional<std::string> playableAddress(std::string_view address, const std::filesystem::path& documents);

} // namespace quro
