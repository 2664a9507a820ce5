// Text from a server (names, titles, identifiers) made safe to print on a terminal: a control
// character would let a server set the window title, clear the screen or forge a line or a column
// of our output, and a direction override would let it reorder what the line shows.
//
// Plain function: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quro {

/// The most characters of one server text the tools print: about a printed page, enough for any
/// name or overview a person reads, while a hostile server's name of megabytes stays a line.
constexpr std::size_t kTerminalTextCharacters = 4000;

/// `text` with every control character written as an escape: C0 controls and DEL as "\xHH", C1
/// controls as "\u00HH", the text-direction marks, embeddings, overrides and isolates (U+061C,
/// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators (U+2028,
/// U+2029) as "\uHHHH", bytes that are not UTF-8 as "\xHH", and the backslash itself as "\\", so
/// that no escape can be forged. Everything else is kept as it is. Past `maxCharacters` characters
/// of `text` the rest is left out and "…" ends the result.
std::string terminalText(std::string_view text, std::size_t maxCharacters = kTerminalTextCharacters);

} // namespace quro
