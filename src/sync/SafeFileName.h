// Turns names that come from a server (item names, album and series names, file names, ids,
// languages, codecs) into single path components that cannot leave their folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quro {

/// The longest file name Linux file systems take, in bytes (NAME_MAX).
inline constexpr std::size_t kMaximumNameBytes = 255;

/// A-Z, a-z, 0-9, "." and "-" stay, and so does every character outside ASCII that is a letter,
/// a digit or a combining mark in any script (so that two Cyrillic or CJK titles of one length
/// keep apart). Every other character (spaces, punctuation, symbols, controls, format
/// characters) becomes one "_", and so does each byte that starts no valid UTF-8 character, so
/// the result is valid UTF-8. A result made of dots only ("." or "..", which would name the folder
/// itself or its parent) has each dot replaced by "_" as well. The empty text stays empty. The
/// result is bounded as `boundedComponent` says.
std::string sanitizedComponent(std::string_view name);

/// For text that is used unchanged in a file name: "/" and NUL become "_", and a result made of
/// dots only has each dot replaced by "_". Everything else is kept.
std::string confinedComponent(std::string_view name);

/// `text` cut to at most `maximumBytes` bytes, never inside a UTF-8 character.
std::string truncatedToBytes(std::string_view text, std::size_t maximumBytes);

/// A name of at most `kMaximumNameBytes` bytes: a longer one loses whole characters from the end
/// of the part before its last extension, so that "….mkv" stays a ".mkv" (an extension longer
/// than 32 bytes counts as none). A name that is short enough is returned unchanged.
std::string boundedComponent(std::string_view name);

/// `fileName` with "_" + `mark` put before its last extension ("film.mkv" -> "film_mark.mkv"),
/// the part before it shortened as needed so that the whole stays within `kMaximumNameBytes`.
std::string withMarkBeforeExtension(std::string_view fileName, std::string_view mark);

} // namespace quro
