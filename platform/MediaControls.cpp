/*
 * Position arithmetic for the media controls. `positionAfter` extrapolates a published position.
 * `isSeek` compares that extrapolation with a newly published position to tell a jump from plain
 * playback.
 */
#include "platform/MediaControls.h"

#include <algorithm>
#include <cstdlib>

namespace quro::platform {

std::int64_t positionAfter(const MediaControlsState& state, std::int64_t elapsedUs) {
    std::int64_t position = state.positionUs;
    // Example: 10 s published, playing at rate 1.5, 2 s later gives 13 s. Otherwise the published
    // position stands.
    if (state.status == PlaybackStatus::playing && elapsedUs > 0 && state.rate > 0)
        position += static_cast<std::int64_t>(static_cast<double>(elapsedUs) * state.rate);
    if (state.nowPlaying && state.nowPlaying->lengthUs && *state.nowPlaying->lengthUs > 0)
        position = std::min(position, *state.nowPlaying->lengthUs);
    return std::max<std::int64_t>(position, 0);
}

bool isSeek(const MediaControlsState& previous, std::int64_t elapsedUs, const MediaControlsState& next) {
    constexpr std::int64_t kToleranceUs = 1'000'000;
    if (!previous.nowPlaying || !next.nowPlaying || previous.nowPlaying->trackId != next.nowPlaying->trackId)
        return false;
    return std::llabs(positionAfter(next, 0) - positionAfter(previous, elapsedUs)) > kToleranceUs;
}

} // namespace quro::platform
