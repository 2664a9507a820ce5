// Playback for a page test that plays nothing: it takes every request the page posts, and the page
// shows its player all the same. A test that keeps what was asked overrides the calls it looks at.
#pragma once

#include "interfaces/PagePlayback.h"

#include <cstdint>

namespace quro::testing {

class SilentPagePlayback : public PagePlayback {
public:
    /// What it says plays (`currentMediaType`): 0 an audio queue, 1 a video.
    std::int64_t mediaType = 1;

    void setPlaybackIsLocal(bool, const std::optional<std::string>&) override {}
    void playVideo(const std::optional<std::string>&, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {}
    void playAudio(const std::optional<std::string>&, bool, const std::optional<std::string>&, std::int32_t,
                   std::int64_t) override {}
    void execute(const std::string&, const json::Value&) override {}
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>&, bool) override {}
    void removeFromPlaylistAtIndex(std::int32_t) override {}
    void movePlaylistItemFromIndex(std::int32_t, std::int32_t) override {}
    std::int64_t currentMediaType() const override { return mediaType; }
};

} // namespace quro::testing
