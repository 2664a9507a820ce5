// The two ways to start playback on a player. Every player implements both; the playback manager
// calls them on the main thread.
//
// Units: positions in milliseconds; stream indexes are those of the media source (as the server
// numbers its streams); list positions start at 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class MediaItem;
class MediaSourceInfo;

class Playback {
public:
    virtual ~Playback() = default;

    /// Plays one video, replacing whatever played before.
    ///
    /// url:                 the address to play (a stream URL or a local file), or none.
    /// isLocal:             the media is a downloaded file.
    /// itemId:              the library item's id.
    /// itemJson:            the library item's JSON text as the server sent it.
    /// mediaSourceJson:     the JSON text of the chosen media source.
    /// isTranscoding:       the server transcodes the stream.
    /// atStartPosMs:        where to start, in ms from the beginning.
    /// videoStreamIndex, audioStreamIndex, subtitleStreamIndex: the streams to show (-1 for no
    ///                      subtitles).
    /// posterUrl:           an image to show until the first frame, or none.
    ///
    /// The texts are passed through from the page unchanged; any of them may be none, and a player
    /// plays what it can from the rest. Returns at once; progress arrives as listener events.
    virtual void playVideo(const std::optional<std::string>& url, bool isLocal,
                           const std::optional<std::string>& itemId,
                           const std::optional<std::string>& itemJson,
                           const std::optional<std::string>& mediaSourceJson, bool isTranscoding,
                           std::int64_t atStartPosMs, std::int32_t videoStreamIndex,
                           std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                           const std::optional<std::string>& posterUrl) = 0;

    /// Replaces the queue with `items` and plays the entry at `atStartIndex` from `atStartPosMs`.
    ///
    /// items:         the entries in play order; the queue keeps these objects (entries are shared
    ///                and compared by identity).
    /// isLocal:       the entries are downloaded files.
    /// mediaSource:   the media source of the start entry; never null.
    /// atStartIndex:  the entry to start with; how a player treats an index outside the list is its
    ///                own (the native player clamps it).
    /// atStartPosMs:  where to start in that entry, in ms.
    virtual void playAudio(const std::vector<std::shared_ptr<MediaItem>>& items, bool isLocal,
                           const std::shared_ptr<MediaSourceInfo>& mediaSource, std::int32_t atStartIndex,
                           std::int64_t atStartPosMs) = 0;
};

} // namespace quro
