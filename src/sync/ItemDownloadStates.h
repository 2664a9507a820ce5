// What the page is told of each item's media download, as the download manager knows it: queued,
// downloading with its share, waiting to try again (since when and why), failed (why) or done.
//
// Downloads are known by their target path; an item's identity (server and item ids) joins its
// path when the offline sync pass hands the download over (`track`) or finds it running
// (`identify`, after a restart). Only paths with an identity are listed. Every change sends the
// whole list, as "LocalSync.onItemStates(<list>)":
//
//     [{"serverId": "s1", "itemId": "i1", "state": "retrying", "percent": 42, "since": 1765000000000,
//       "reason": "The server did not answer"}, ...]
//
// "percent" comes with "downloading" and "retrying" (whole numbers, so that a large file changes
// the list a hundred times at most), "since" (ms since 1970, when the current wait began, or when
// the failure came) with "retrying" and "failed", "reason" with "retrying" and "failed". Every
// failure has a later "since" than the one before it, so that a new failure in the same words is
// a change the page hears of. A change of the share alone is sent only by `publish`, which the
// manager calls a few times a second at most.
//
// Thread-safety: every member may be called from any thread. The script is handed to `send` with
// the table's lock held, so that the page receives the lists in the order they were made; `send`
// must only post.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class ItemDownloadStates {
public:
    enum class State { queued, downloading, retrying, failed, done };

    /// Hands a script to the page; empty: the list is kept but sent nowhere.
    using Send = std::function<void(const std::string& script)>;
    /// Milliseconds since 1970.
    using WallClock = std::function<std::int64_t()>;

    explicit ItemDownloadStates(Send send, WallClock now = {});

    /// A new download of the item's media to `path` (relative to Documents): queued, whatever an
    /// earlier download of that path ended with.
    void track(const std::string& serverId, const std::string& itemId, const std::string& path);
    /// The item whose download to `path` runs already (found again after a restart): its state
    /// stays what the manager said, queued when it said nothing yet.
    void identify(const std::string& serverId, const std::string& itemId, const std::string& path);

    /// Waits for its turn (at the metered-network gate, or for its first byte).
    void queued(const std::string& path);
    /// Bytes arrive; `percent` from 0 to 100. The list is sent when the state changed, not for the
    /// share alone (see `publish`).
    void progress(const std::string& path, double percent);
    void retrying(const std::string& path, const std::string& reason);
    void failed(const std::string& path, const std::string& reason);
    void done(const std::string& path);
    /// A download that waited to try again, or was held for want of space, tries now: queued, so
    /// that a new failure is a change the page hears of. One that moves stays as it is.
    void tryingAgain(const std::string& path);
    /// The download went away (cancelled, its item deleted).
    void remove(const std::string& path);

    /// Sends the list when it differs from the one sent last.
    void publish();
    /// Sends the list now, changed or not (the page asked for it).
    void send();

    /// The list as sent.
    json::Value list() const;
    /// "LocalSync.onItemStates(<list>)" through the page entry table.
    static std::string script(const json::Value& list);
    static std::string_view name(State state);

private:
    struct Entry {
        std::optional<std::string> serverId;
        std::optional<std::string> itemId;
        State state = State::queued;
        int percent = 0;
        std::int64_t since = 0;
        std::string reason;
    };

    Entry& entryLocked(const std::string& path);
    json::Value listLocked() const;
    /// Sends the list when it changed, or always with `force`.
    void sendLocked(bool force);

    const Send send_;
    const WallClock now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::string lastSent_;
};

} // namespace quro
