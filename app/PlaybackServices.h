// The playback services of the process, made once the web-view host exists, and kept for it.
#pragma once

#include "playback/PlaybackManager.h"
#include "webhost/MyMainViewController.h"

#include <memory>

namespace quro {

/// Makes the playback manager of the process for `host`: the native player showing its view
/// through the host (with its stream recorder handing recordings to the offline library), the
/// page's player events written to the page, playback reported to the server, and the system
/// volume for the player. Later calls answer the same manager.
std::shared_ptr<PlaybackManager> makePlaybackServices(MyMainViewController& host);

/// Once, on the main thread after `makePlaybackServices`: the current player reacts to the machine
/// going to sleep and waking (an audio interruption without should-resume), to an output that
/// goes away, and to the window being minimised and restored (see AudioReactions).
void startAudioReactions();

/// The manager made by `makePlaybackServices`, or null before.
std::shared_ptr<PlaybackManager> playbackServices();

} // namespace quro
