/*
 * Carries traffic in both directions between the watch link and the local player. Incoming watch
 * messages reach dispatch by one of two routes. The "WCMessageRecieved" notification arrives
 * without a reply, and the session delegate calls in with one. Dispatch answers credential
 * requests, starts a native queue once the first item's server is reachable, or forwards a player
 * command to the playback manager. In the other direction, the handler stays a delegate of
 * whichever player is current and turns its events into state-update messages. Construction must
 * go through make, because start uses shared_from_this and weak_from_this, which work only once a
 * shared_ptr owns the object.
 */
#include "companions/WCMessageHandler.h"

#include "QuroKitWatchConnectivity/WCCommands.h"
#include "QuroKitWatchConnectivity/WCSessionDelegater.h"
#include "connection/ConnectionManager.h"
#include "connection/NativeCredentialsManager.h"
#include "platform/Log.h"

namespace quro {
namespace {

constexpr std::string_view kCategory = "WCMessageListener";

/// A loaded file carries the whole current item and queue: what the player did before it is moot
/// for a watch that comes back, and a long queue reported per track would pile up while it is away.
WatchUserInfoQueue::Supersession stateSupersession(PlayerEvent event) {
    // Every state transfer is keyed "playerState". Only a fileDidLoad transfer also names that key
    // in its second member, which the comment above relies on to stand in for earlier state
    // transfers. Other events name nothing there.
    constexpr const char* kPlayerState = "playerState";
    if (event == PlayerEvent::fileDidLoad)
        return {kPlayerState, {kPlayerState}};
    return {kPlayerState, {}};
}

} // namespace

// The constructor is private, and start runs only after the shared_ptr owns the handler. Calling
// it from the constructor would make shared_from_this throw std::bad_weak_ptr.
std::shared_ptr<WCMessageHandler> WCMessageHandler::make(Dependencies dependencies) {
    std::shared_ptr<WCMessageHandler> handler(new WCMessageHandler(std::move(dependencies)));
    handler->start();
    return handler;
}

WCMessageHandler::WCMessageHandler(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    // A null session falls back to the default one here. sendState still checks the session for
    // null before using it.
    if (!dependencies_.session)
        dependencies_.session = WatchSession::defaultSession();
}

WCMessageHandler::~WCMessageHandler() {
    // A token of zero, the field's initial value, is taken to mean that nothing was registered.
    if (dependencies_.playbackManager && playerObserver_)
        dependencies_.playbackManager->removePlayerObserver(playerObserver_);
}

void WCMessageHandler::start() {
    auto& center = dependencies_.center ? *dependencies_.center : platform::NotificationCenter::defaultCenter();
    // The callback holds only a weak pointer, so the notification center does not keep the handler
    // alive. A notification that arrives after the handler is gone is ignored.
    messageObserver_ = center.observe(std::string(kWCMessageRecievedNotification),
                                      [weak = weak_from_this()](const platform::Notification& notification) {
                                          if (const auto self = weak.lock())
                                              self->messageReceived(notification);
                                      });
    // playbackManager is dereferenced without a check, so it must be set in Dependencies.
    auto& manager = *dependencies_.playbackManager;
    const std::shared_ptr<PlayerEventDelegate> self = shared_from_this();
    // Joins the player that is current at start. The observer below then moves the registration
    // from each outgoing player to its successor.
    if (const auto player = manager.player())
        player->addDelegate(self);
    playerObserver_ = manager.addPlayerObserver(
        [weak = std::weak_ptr<PlayerEventDelegate>(self)](const std::shared_ptr<Player>& old,
                                                          const std::shared_ptr<Player>& now) {
            const auto listener = weak.lock();
            if (!listener)
                return;
            // Either player may be null, and each side is handled only when present.
            if (old)
                old->removeDelegate(listener);
            if (now)
                now->addDelegate(listener);
        });
}

ConnectionManager& WCMessageHandler::connectionManager() const {
    return dependencies_.connectionManager ? *dependencies_.connectionManager : ConnectionManager::sharedInstance();
}

void WCMessageHandler::messageReceived(const platform::Notification& notification) {
    // A pointer any_cast yields null for any other stored type. That case is logged by type name,
    // and an empty std::any is logged separately. Notifications carry no reply, so dispatch gets
    // nullptr.
    if (const auto* message = std::any_cast<WCMessage>(&notification.object))
        dispatch(*message, nullptr);
    else if (notification.object.has_value())
        log(std::string("Unknown message object received from WCSession: ") + notification.object.type().name(),
            kCategory);
    else
        log("Empty message object received from WCSession", kCategory);
}

// This is the only route that can supply a reply handler.
void WCMessageHandler::didReceiveMessage(const WCMessage& message, Reply reply) { dispatch(message, reply); }

void WCMessageHandler::dispatch(const WCMessage& message, const Reply& reply) {
    switch (message.command()) {
    // updateCredentials travels from phone to watch, so receiving one here is only logged.
    case Command::updateCredentials:
        log("Warning: UpdateCredentials messages should not be delivered to iOS app", kCategory);
        return;
    case Command::getCredentials:
        // Without a reply handler the credentials have nowhere to go, so the request is dropped
        // with a warning.
        if (reply)
            answerCredentials(reply);
        else
            log("Warning: getCredentials messages failed to supply a replyHandler", kCategory);
        return;
    case Command::startPlayback:
        if (!message.playbackData())
            log("StartPlayback message sent with empty data", kCategory);
        else
            startPlayback(*message.playbackData());
        return;
    case Command::sendPlayerCommand:
        // Both the playback data and its command must be present. The command and its argument
        // then go to the playback manager as they are.
        if (!message.playbackData() || !message.playbackData()->command()) {
            log("Warning: SendPlayerCommand message sent with empty data", kCategory);
            return;
        }
        dependencies_.playbackManager->sendCommand(message.playbackData()->command()->command,
                                                   message.playbackData()->command()->arg);
        return;
    // State updates only go outward (see sendState). The switch has no default, so a command value
    // outside these five cases does nothing.
    case Command::plyabackStateUpdate:
        log("Warning: Unhandled plyabackStateUpdate messages sent from companion app.", kCategory);
        return;
    }
}

void WCMessageHandler::answerCredentials(const Reply& reply) {
    const auto credentials = connectionManager().credentialsManager()->credentials();
    if (!credentials) {
        log("Unable to fetch credentials for reply", kCategory);
        // Answers even when nothing is stored, so the watch is never left waiting on this request.
        reply(std::nullopt);
        return;
    }
    reply(WCMessage(Command::updateCredentials, WCCredentialsData(*credentials)));
}

void WCMessageHandler::startPlayback(const WCPlaybackData& playbackData) {
    // A missing or empty list is rejected before items.front() is touched.
    if (!playbackData.items() || playbackData.items()->empty()) {
        log("Start playback message failed to supply playback items", kCategory);
        return;
    }
    // Copied by value because the list is captured by the reconnect callback, which may run after
    // playbackData is gone.
    const auto items = *playbackData.items();
    const auto& first = items.front();
    // Only the first item's ServerId picks the server, and the other items' servers are not
    // consulted. A null first item or an unknown server stops here.
    const auto apiClient = first ? connectionManager().apiClient(first->ServerId) : nullptr;
    if (!apiClient) {
        log("Failed to get ApiClient for libarary item", kCategory);
        return;
    }
    const auto startIndex = playbackData.startIndex();
    // A null queue makes tryReconnect report on the main queue. The handler is held weakly, so a
    // handler destroyed during the reconnect does nothing. apiClient is held strongly until the
    // callback runs.
    apiClient->tryReconnect(nullptr, [weak = weak_from_this(), apiClient, items, startIndex](
                                         std::optional<std::string>, std::optional<MessageError> error) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (error) {
            log("Unable to start playback: Failed to get server address " + error->errorDescription(), kCategory);
            return;
        }
        auto& manager = *self->dependencies_.playbackManager;
        // Switches to local playback, joins whichever player is current after that switch, then
        // queues the items from startIndex. The play completion's result is ignored.
        manager.setPlaybackIsLocal(true, std::nullopt);
        if (const auto player = manager.player())
            player->addDelegate(self);
        manager.playMusicQueue(apiClient, items, startIndex, 0, [](bool) {});
    });
}

// Only fileDidLoad carries the current item and queue; the other events send the event alone. A
// plain end reports as error code 0, and the code itself never enters the message.
void WCMessageHandler::fileDidLoad() { sendState(PlayerEvent::fileDidLoad, true); }
void WCMessageHandler::fileDidEnd() { fileDidEndWithErrorCode(0); }
void WCMessageHandler::fileDidEndWithErrorCode(std::int32_t) { sendState(PlayerEvent::fileDidEnd, false); }
void WCMessageHandler::playbackDidPause() { sendState(PlayerEvent::paused, false); }
void WCMessageHandler::playbackDidUnpause() { sendState(PlayerEvent::unpaused, false); }
void WCMessageHandler::shutdown() { sendState(PlayerEvent::shutdown, false); }

void WCMessageHandler::sendState(PlayerEvent event, bool withQueue) {
    std::shared_ptr<MediaItem> current;
    std::optional<std::vector<std::shared_ptr<MediaItem>>> queue;
    // Item and queue are read only when requested and a player exists. Otherwise the item stays
    // null and the queue absent.
    if (withQueue)
        if (const auto player = dependencies_.playbackManager->player()) {
            current = player->currentMediaItem();
            queue = player->getCurrentQueue();
        }
    const WCMessage message(Command::plyabackStateUpdate, std::nullopt,
                            WCPlaybackData(WCPlaybackStateUpdateData(event, current, queue)));
    const auto& session = dependencies_.session;
    const WCCommands commands(session);
    // A reachable watch gets the message live. If that throws, a user-info transfer queues it for
    // later, a second failure is swallowed, and only the first error is logged.
    if (session && session->isReachable()) {
        try {
            commands.send(message);
        } catch (const WCCommandError& error) {
            try {
                commands.transferUserInfo(message, stateSupersession(event));
            } catch (const WCCommandError&) {
            }
            log(std::string("Failed to send PlaybackStateUpdate to watchOS: ") + error.what(), kCategory);
        }
    } else if (session && session->isWatchAppInstalled()) {
        try {
            commands.transferUserInfo(message, stateSupersession(event));
        } catch (const WCCommandError& error) {
            log(std::string("Failed to update watchOS UserInfo with PlaybackStateUpdate: ") + error.what(), kCategory);
        }
    }
}

} // namespace quro
