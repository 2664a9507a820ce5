// The application's side of the watch link: answers what the watch asks (its credentials, playback
// of library items, player commands) and reports the local player's state back to it.
//
//  - "getCredentials" with a reply: answered with "updateCredentials" holding the stored
//    credentials, or an empty dictionary when there are none. Nothing else is ever answered.
//  - "startPlayback": the items play as a native audio queue through the first item's server,
//    once that server is reachable (on the main queue).
//  - "sendPlayerCommand": the command goes to the current player.
//  - Five events of the local player become "plyabackStateUpdate" messages: sent while the watch
//    is reachable, else queued as user-info transfers while it is installed, else dropped.
//
// The handler follows the playback manager's current player: it listens to whichever is current.
//
// Threads: `messageReceived` on the main thread; `didReceiveMessage` on the watch session's queue;
// the player events on the player's queue, where their messages are built and sent. Log category
// "WCMessageListener".
#pragma once

#include "QuroKitWatchConnectivity/WCMessageReplyDelegate.h"
#include "QuroKitWatchConnectivity/WatchSession.h"
#include "platform/NotificationCenter.h"
#include "playback/PlaybackManager.h"
#include "playback/PlayerEventDelegate.h"

#include <memory>
#include <optional>

namespace quro {

class ConnectionManager;

class WCMessageHandler : public WCMessageReplyDelegate,
                         public PlayerEventDelegate,
                         public std::enable_shared_from_this<WCMessageHandler> {
public:
    struct Dependencies {
        std::shared_ptr<PlaybackManager> playbackManager;
        /// Null: the default session.
        std::shared_ptr<WatchSession> session;
        /// Null: the shared instance.
        ConnectionManager* connectionManager = nullptr;
        /// Null: the default center.
        platform::NotificationCenter* center = nullptr;
    };

    /// Observes "WCMessageRecieved" and listens to the current player from the start.
    static std::shared_ptr<WCMessageHandler> make(Dependencies dependencies);
    ~WCMessageHandler() override;

    /// A "WCMessageRecieved" notification: its WCMessage is handled without a reply.
    void messageReceived(const platform::Notification& notification);

    void didReceiveMessage(const WCMessage& message, Reply reply) override;

    void fileDidLoad() override;
    void fileDidEnd() override;
    void fileDidEndWithErrorCode(std::int32_t code) override;
    void playbackDidPause() override;
    void playbackDidUnpause() override;
    void shutdown() override;

private:
    explicit WCMessageHandler(Dependencies dependencies);
    void start();
    void dispatch(const WCMessage& message, const Reply& reply);
    void answerCredentials(const Reply& reply);
    void startPlayback(const WCPlaybackData& playbackData);
    void sendState(PlayerEvent event, bool withQueue);
    ConnectionManager& connectionManager() const;

    Dependencies dependencies_;
    platform::ObserverToken messageObserver_;
    std::size_t playerObserver_ = 0;
};

} // namespace quro
