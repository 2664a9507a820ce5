// Text from a server (names, titles, identifiers) made safe to print on a terminal: a control
// character would let a server set the window title, clear the screen or forge a line or a column
// of our output.
//
// Plain function: any thread.
#pragma once

#include <string>
#include <string_view>

namespace quro {

/// `text` with every control character written as an escape: C0 controls and DEL as "\xHH", C1
/// controls as "\u00HH", bytes that are not UTF-8 as "\xHH", and the backslash itself as "\\", so
/// that no escape can be forged. Everything else is kept as it is.
std::string terminalText(std::string_view text);

} // namespace quro
