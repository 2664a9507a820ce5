// The process's cast session holder: the page's side of casting. It starts, joins and ends the
// session with the receiver the page picked, keeps one text channel on "urn:x-cast:com.connectsdk"
// per session, relays text both ways, drives the receiver's volume and mute, and tells the page
// every session event through its `Chromecast` object.
//
// Scripts to the page:
//     Chromecast.getTargetsResponse(<receivers>)          Chromecast.deviceRemoved(<receiver>)
//     Chromecast.onSessionEvent('sessionStarted', <receiver>);
//     Chromecast.onSessionEvent('failToStartSession', <receiver>);
//     Chromecast.onDisconnectWithError();                 Chromecast.onDeviceVolumeChanged(50.000000, false);
//     Chromecast.onMessageReceived(<message>);
// A receiver is a peer on the network: its texts enter a script only as literals written by the
// JS-literal helper, and a message from it only when it parses as JSON (strict parser, depth
// bound), written back from the parsed value. Anything else is dropped with a log line.
//
// What goes on the channel (the cast player's commands carry the server's access token) reaches
// only the receiver of the session the page started; nothing sent on it is logged.
//
// Threads: main thread only, the sender's callbacks included.
#pragma once

#include "interfaces/PageCasting.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/CastSessionManager.h"
#include "playback/DeviceDiscoveryManager.h"

#include <memory>
#include <optional>
#include <string>

namespace quro {

class ChromecastSession : public PageCasting,
                          public platform::CastSessionManagerListener,
                          public platform::CastGenericChannelDelegate,
                          public std::enable_shared_from_this<ChromecastSession> {
public:
    static constexpr const char* kNamespace = "urn:x-cast:com.connectsdk";
    using Device = DeviceDiscoveryManager::Device;

    struct Dependencies {
        platform::CastSessionManager* sessionManager = nullptr;
        std::shared_ptr<platform::CastDiscoveryManager> discoveryManager;
        /// Held weakly.
        std::weak_ptr<WebViewMessageDelegate> page;
    };

    /// Registers with the session manager and makes the receiver mirror, which registers with
    /// discovery.
    static std::shared_ptr<ChromecastSession> make(Dependencies dependencies);

    /// The one instance of the process, made on the first call from the shared cast context and
    /// the page given to `setSharedPage`; null while the cast context is not set up.
    static std::shared_ptr<ChromecastSession> sharedManager();
    /// The page of the shared instance; only a call before it exists counts.
    static void setSharedPage(std::weak_ptr<WebViewMessageDelegate> page);

    // PageCasting
    void broadcastDeviceList() override;
    void refreshDeviceList() override;
    /// An unknown id is logged; the page hears nothing.
    void startSessionWithDeviceID(const std::string& deviceId) override;
    void endSessionAndDisconnect(bool stopCasting) override;
    /// Without a channel the text is dropped with a log line.
    void sendMessage(const std::string& message) override;
    /// 0 to 100; without a session only logged.
    void setVolume(double volume) override;
    void mute(bool muted) override;
    void toggleMute() override;

    /// Starts or joins a session with `device`; false when the sender refused the request.
    bool startSession(const Device& device);
    /// The receiver of the current session, or null.
    Device getCurrentDevice() const;
    /// Takes over the connected session (one channel per session) and tells the page.
    void onConnectedToSession(const Device& device);

    bool reportedSessionStartResult() const { return reportedSessionStartResult_; }
    bool hasTextChannel() const { return textChannel_ != nullptr; }
    const std::shared_ptr<DeviceDiscoveryManager>& discoveryManager() const { return discoveryManager_; }

    // platform::CastSessionManagerListener
    void didStartCastSession(platform::CastSession& session) override;
    void didFailToStartCastSession(platform::CastSession& session, const std::string& error) override;
    void didResumeCastSession(platform::CastSession& session) override;
    void didEndCastSession(platform::CastSession& session, const std::optional<std::string>& error) override;
    void didReceiveDeviceVolume(platform::CastSession& session, double volume, bool muted) override;

    // platform::CastGenericChannelDelegate
    void didReceiveTextMessage(const std::string& message) override;

private:
    explicit ChromecastSession(Dependencies dependencies);
    void respond(const std::string& script) const;

    platform::CastSessionManager& sessionManager_;
    std::weak_ptr<WebViewMessageDelegate> page_;
    std::shared_ptr<DeviceDiscoveryManager> discoveryManager_;
    std::shared_ptr<platform::CastSession> castSession_;
    std::shared_ptr<platform::CastGenericChannel> textChannel_;
    bool reportedSessionStartResult_ = false;
};

} // namespace quro
