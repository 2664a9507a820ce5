// The car screen of the process: its browse tree, content manager and D-Bus service.
#pragma once

namespace quro {

/// Once, on the main thread after the playback services exist: offers the car screen on the
/// application's session-bus connection. Without a connection it is logged as not available.
void startCarScreen();

} // namespace quro
