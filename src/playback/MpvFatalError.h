// How the native player ends the process when the engine refuses a step it cannot go on without
// (engine set-up, loading a file, stopping, quitting).
//
// The caller prints its own line first (for example "mpv API error: <engine error text>"), then
// calls `endWithMpvError`, the one way out. The default handler writes "<name>: <reason>" to
// standard error and aborts. Tests install a handler that throws instead; a handler that returns
// normally still ends in an abort, so the call never comes back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quro {

using MpvFatalErrorHandler = std::function<void(const std::string& name, const std::string& reason)>;

/// Ends through the installed handler. `name` is "MPV API error" or "MPV Render API error".
[[noreturn]] void endWithMpvError(std::string_view name, std::string_view reason);

/// Installs `handler` (null restores the default) and answers the one it replaces. Not meant to be
/// changed while the player works on other threads.
MpvFatalErrorHandler setMpvFatalErrorHandler(MpvFatalErrorHandler handler);

} // namespace quro
