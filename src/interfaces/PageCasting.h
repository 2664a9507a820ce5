// What the web-view host asks of casting: the page's cast messages and the application's
// lifecycle steps. The cast session holder implements it; the application hands it to the host.
//
// Threads: main thread only.
#pragma once

#include <string>

namespace quro {

class PageCasting {
public:
    virtual ~PageCasting() = default;

    /// Sends the receiver list to the page ("getDevices").
    virtual void broadcastDeviceList() = 0;
    /// Rebuilds the receiver list from discovery (each return to the foreground).
    virtual void refreshDeviceList() = 0;
    /// Starts or joins a session with the receiver of that id ("startSession").
    virtual void startSessionWithDeviceID(const std::string& deviceId) = 0;
    /// Ends the session, stopping the receiver application when asked ("endSession", termination).
    virtual void endSessionAndDisconnect(bool stopCasting) = 0;
    /// Sends text on the session's channel ("sendChromecastMessage").
    virtual void sendMessage(const std::string& message) = 0;
    /// Receiver volume 0 to 100 and mute ("setVolume", "setMute", "toggleMute").
    virtual void setVolume(double volume) = 0;
    virtual void mute(bool muted) = 0;
    virtual void toggleMute() = 0;
};

} // namespace quro
