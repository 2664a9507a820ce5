// The player while casting: the receiver application plays, so this player only turns transport
// operations into commands (ChromecastMessage) for it, sent on the session's channel. Everything
// else does nothing or answers a constant; it never calls listeners.
//
// Commands carry the credentials of the most recently used server's client (the primary one);
// without one nothing is sent. The session sends them only to the receiver the page picked.
//
// Threads: main thread (the page's messages, the media controls, the playback manager).
#pragma once

#include "playback/ChromecastMessage.h"
#include "playback/ForwardingPlayer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quro {

class ApiClient;
class ChromecastSession;

class ChromecastPlayer : public ForwardingPlayer {
public:
    struct Dependencies {
        /// Empty: the shared connection manager's primary client.
        std::function<std::shared_ptr<ApiClient>()> primaryApiClient;
        /// Empty: ChromecastSession::sharedManager().
        std::function<std::shared_ptr<ChromecastSession>()> session;
    };

    ChromecastPlayer();
    explicit ChromecastPlayer(Dependencies dependencies);

    /// The command as it would be sent now; none without a client.
    std::optional<ChromecastMessage> message(const std::string& command,
                                             const std::optional<std::pair<std::string, std::int64_t>>& option) const;
    /// Builds, encodes and hands the command to the session. An encoding failure logs
    /// "Failed to encode Chromecast message <message, token masked>".
    void send(const std::string& command, const std::optional<std::pair<std::string, std::int64_t>>& option = std::nullopt);

    void playPause() override { send("PlayPause"); }
    void pause() override { send("Pause"); }
    void unpause() override { send("Unpause"); }
    void nextTrack() override { send("NextTrack"); }
    void prevTrack() override { send("PreviousTrack"); }
    void stop(const NumberObject&) override { send("stop"); }
    /// "Seek" with "position" in whole seconds, truncated toward zero.
    void setPosition(const NumberObject& position) override;
    /// "SeekRelative" with "offset" as given.
    void seekRelative(const NumberObject& offset) override;

    /// The receiver's volume follows the page's own messages, not the device's.
    void startVolumeObserving() override {}
    void stopVolumeObserving() override {}

private:
    std::shared_ptr<ChromecastSession> session() const;

    Dependencies dependencies_;
};

} // namespace quro
