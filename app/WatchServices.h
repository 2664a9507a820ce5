// The watch link of the process: a session on the watch socket and the application's handlers.
#pragma once

#include "playback/PlaybackManager.h"

#include <memory>

namespace quro {

/// Once, on the main thread, after the playback manager exists: listens for the watch at
/// `$XDG_RUNTIME_DIR/quro/watch.sock` (another data folder than the default one gets
/// "watch-<application id>.sock" beside it, so two instances never share a socket), keeping
/// user-info transfers under DATA/Library/Watch. Without XDG_RUNTIME_DIR the watch is not served
/// (logged).
void startWatchServices(const std::shared_ptr<PlaybackManager>& playbackManager);

} // namespace quro
