// Resolves a play-media request against the most recently used server, and says how it will be
// carried out: movies continue in the application, everything else is handled in it. This is the
// assistant's side; quro-voice runs it in its own process and hands the result to the application.
//
// Resolution: the primary server (loading the servers kept in the shared keychain when none has a
// token yet: a fresh process starts with none) must have a token ("login required" otherwise) and
// answer; media items the request already names are kept as they are; otherwise the search runs
// by its media type (song, album, artist, movie: up to 16 matches, one artist; music: 50 random
// songs; unknown: items, albums and one artist by name), and a server sending more than asked for
// is cut at the limit. No match, no name where one is needed, or another type: unsupported; a
// server that cannot be reached or does not answer: no answer; one that answers wrongly: a bad
// answer with its reason.
//
// Threads: call from the main thread; the completion runs once, on the main queue or on the API
// client's queue.
#pragma once

#include "companions/MediaSource.h"
#include "companions/PlayMediaIntent.h"

#include <functional>
#include <memory>

namespace quro {

class ConnectionManager;

class PlayMediaIntentHandler {
public:
    /// `noAnswer`: the server could not be reached or did not answer the search (no connection, a
    /// time-out). `badAnswer`: it answered the search with something that is no reply (a status
    /// outside 2xx, a body that is not the list asked for); `reason` says what.
    enum class ResolutionStatus { success, unsupported, loginRequired, noAnswer, badAnswer };
    struct Resolution {
        ResolutionStatus status = ResolutionStatus::unsupported;
        std::vector<PlayMediaItem> items;
        std::string reason;
    };
    enum class Response { success, failure, continueInApp, handleInApp };
    using ResolveCompletion = std::function<void(Resolution resolution)>;

    /// Null: the process-wide connection manager.
    explicit PlayMediaIntentHandler(std::shared_ptr<ConnectionManager> connectionManager = nullptr);

    void resolveMediaItems(const PlayMediaIntent& intent, ResolveCompletion completion) const;
    /// Continue in the application when any media item is a movie, else handle in it.
    Response handlePlayMedia(const PlayMediaIntent& intent) const;

private:
    ConnectionManager& connections() const;
    std::shared_ptr<ApiClient> signedInPrimaryClient() const;
    void search(const std::shared_ptr<ApiClient>& client, const std::optional<MediaSearch>& search,
                ResolveCompletion completion) const;

    std::shared_ptr<ConnectionManager> connectionManager_;
    MediaSource mediaSource_;
};

} // namespace quro
