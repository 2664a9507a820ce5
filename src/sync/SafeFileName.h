// Turns names that come from a server (item names, album and series names, file names, ids,
// languages, codecs) into single path components that cannot leave their folder.
#pragma once

#include <string>
#include <string_view>

namespace quro {

/// Every character other than A-Z, a-z, 0-9, "." and "-" becomes one "_" (a multi-byte UTF-8
/// character counts as one character; a byte that starts no valid character counts as one). A
/// result made of dots only ("." or "..", which would name the folder itself or its parent) has
/// each dot replaced by "_" as well. The empty text stays empty.
std::string sanitizedComponent(std::string_view name);

/// For text that is used unchanged in a file name: "/" and NUL become "_", and a result made of
/// dots only has each dot replaced by "_". Everything else is kept.
std::string confinedComponent(std::string_view name);

} // namespace quro
