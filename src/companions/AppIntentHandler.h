// The application's side of a play-media request: reads the resolved media items, asks their
// server for what to play and starts it through the PlaybackIntentDelegate.
//
//  - The server is the one named by the first item's identifier; it must be known and answer.
//  - Items are taken in order by type: a movie plays at once in the page and ends the walk (songs
//    collected before it are dropped); songs, albums and artists are collected; other types and
//    identifiers without an item part are skipped.
//  - Artists win over albums, albums over songs: the artists' audio in random order, else the
//    first album's audio, else the songs (one song by itself, several as one list request).
//  - No items from the server, or a delegate that cannot start them: failure.
//
// Threads: main thread; the queue request completes on the API client's queue, where the delegate
// is asked to play. The completion (optional) runs once.
#pragma once

#include "companions/PlayMediaIntent.h"
#include "companions/PlayMediaIntentHandler.h"
#include "companions/PlaybackIntentDelegate.h"

#include <functional>
#include <memory>

namespace quro {

class ConnectionManager;

class AppIntentHandler {
public:
    using Completion = std::function<void(PlayMediaIntentHandler::Response response)>;

    /// `connectionManager` null: the process-wide one.
    explicit AppIntentHandler(std::shared_ptr<PlaybackIntentDelegate> playbackIntentDelegate,
                              std::shared_ptr<ConnectionManager> connectionManager = nullptr);

    void handleIntent(const PlayMediaIntent& intent, Completion completion = nullptr);

private:
    void playResolvedItems(const std::shared_ptr<ApiClient>& client, const PlayMediaIntent& intent,
                           const Completion& completion);

    std::shared_ptr<PlaybackIntentDelegate> delegate_;
    std::shared_ptr<ConnectionManager> connectionManager_;
};

} // namespace quro
