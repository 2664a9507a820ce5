// What the web-view host asks of playback when the page's own player (or a Cast session) shows or
// hides its media session: the now-playing display and the media keys follow it; and what the page
// knows of the native player's video that the media keys offer (whether Next plays an episode).
// The lock-screen controls implement it; the application hands it to the host.
//
// Threads: called on the main thread, where script messages arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quro {

/// The body of "updateMediaSession" as read from the page.
struct MediaSessionUpdate {
    /// None when the page sent no text.
    std::optional<std::string> artist;
    std::string title;
    std::string album;
    /// Milliseconds.
    double duration = 0;
    double currentTime = 0;
    /// "" for none.
    std::string coverUrl;
    bool paused = false;
};

class MediaSession {
public:
    virtual ~MediaSession() = default;

    virtual void updateMediaSession(const MediaSessionUpdate& update) = 0;
    virtual void hideMediaSession() = 0;
    /// The page's word on the video of item `itemId`, which the native player plays or is about
    /// to: whether its Next plays something (the episode after it).
    virtual void setVideoHasNext(const std::string& itemId, bool hasNext) = 0;
};

} // namespace quro
