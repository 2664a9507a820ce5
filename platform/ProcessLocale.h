// The process's C locale: the desktop's for what a person reads, "C" for numbers.
//
// Main thread, once, first thing in main: setlocale is not thread-safe, and the media engine
// refuses to start when LC_NUMERIC is not "C".
#pragma once

namespace quro::platform {

/// Takes every category from the environment (LANG, LC_*), as GTK does, then sets LC_NUMERIC
/// back to "C", and keeps GTK's initialisation from taking the environment's again.
void useDesktopLocaleWithPlainNumbers();

} // namespace quro::platform
