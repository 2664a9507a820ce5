// What the web-view host asks of playback when the page posts a player message. The playback
// manager implements it; the application hands it to the host.
//
// Threads: every call comes from the main thread, where script messages arrive. Calls that reach a
// player return at once; the player moves its own work to its queue.
#pragma once

#include "QuroKitModel/MediaItem.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class PagePlayback {
public:
    virtual ~PagePlayback() = default;

    /// Makes the native player current (`isLocal`) or a new remote player chosen by `playerId`.
    virtual void setPlaybackIsLocal(bool isLocal, const std::optional<std::string>& playerId) = 0;

    /// The page's video request, passed to the current player unchanged.
    virtual void playVideo(const std::optional<std::string>& url, bool isLocal,
                           const std::optional<std::string>& itemId, const std::optional<std::string>& itemJson,
                           const std::optional<std::string>& mediaSourceJson, bool isTranscoding,
                           std::int64_t atStartPosMs, std::int32_t videoStreamIndex,
                           std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                           const std::optional<std::string>& posterUrl) = 0;

    /// The page's audio request: `items` is the JSON text of the queue entries, `mediaSourceJson`
    /// that of the start entry's media source.
    virtual void playAudio(const std::optional<std::string>& items, bool isLocal,
                           const std::optional<std::string>& mediaSourceJson, std::int32_t atStartIndex,
                           std::int64_t atStartPosMs) = 0;

    // The current player's operations that page messages reach (see `Player`).
    virtual void execute(const std::string& name, const json::Value& argument) = 0;
    virtual void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) = 0;
    virtual void removeFromPlaylistAtIndex(std::int32_t index) = 0;
    virtual void movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) = 0;
    /// What the current player plays: a `MediaType` raw value (0 audio queue, 1 video).
    virtual std::int64_t currentMediaType() const = 0;
};

} // namespace quro
