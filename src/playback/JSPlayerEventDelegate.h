// The page-event writer: turns what the player event handler reports into calls on one of the
// page's two player objects. Every operation is required and returns nothing; the script each call
// produces, and when it is dropped, is the writer's contract. Called on the thread of the player's
// events.
#pragma once

#include "playback/NumberObject.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quro {

class MediaItem;

class JSPlayerEventDelegate {
public:
    virtual ~JSPlayerEventDelegate() = default;

    /// Which page object receives the calls: a `JSPlayerClient` raw value (0 video, 1 audio).
    virtual std::int64_t client() const = 0;
    virtual void setClient(std::int64_t client) = 0;

    /// A numeric property of the player changed ("time-pos", "duration", "playlist-pos", ...).
    virtual void onPropertyChange(const std::string& name, const NumberObject& number) = 0;

    /// A text property changed ("playlistItemId", "repeat-mode").
    virtual void onPropertyChange(const std::string& name, const std::string& string) = 0;

    /// A flag property changed ("pause", "paused-for-cache").
    virtual void onPropertyChange(const std::string& name, bool flag) = 0;

    // A bare number or a string literal would silently pick the flag overload: refused at compile
    // time, so callers say NumberObject(...) or std::string(...).
    void onPropertyChange(const std::string& name, const char* string) = delete;
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) void onPropertyChange(const std::string& name,
                                                                                      T number) = delete;

    /// A player event by name ("file-loaded", "ended", "error", "start-file", "shutdown").
    virtual void onEvent(const std::string& name) = 0;

    /// The "error" event with why the file could not play, in a sentence for the user.
    virtual void onError(const std::string& reason) = 0;

    /// The buffered range, in ms.
    virtual void onCacheUpdateWithStart(double start, double end) = 0;

    /// The volume level changed.
    virtual void notifyVolumeChange(std::int64_t level) = 0;

    /// The whole queue, in order.
    virtual void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) = 0;

    virtual void onPlaylistItemRemovedWithPlaylistItemId(const std::string& playlistItemId) = 0;

    virtual void onPlaylistItemMovedWithPlaylistItemId(const std::string& playlistItemId,
                                                       std::int64_t newIndex) = 0;
};

} // namespace quro
