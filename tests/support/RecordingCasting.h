// A casting side that writes down each call the host makes, as "name(argument)".
#pragma once

#include "interfaces/PageCasting.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quro::testing {

// Each override appends one entry to `calls`, in the order the calls came. A test can then compare
// the whole vector with the sequence it expects.
class RecordingCasting : public PageCasting {
public:
    std::vector<std::string> calls;

    void broadcastDeviceList() override { calls.push_back("broadcastDeviceList()"); }
    void refreshDeviceList() override { calls.push_back("refreshDeviceList()"); }
    void startSessionWithDeviceID(const std::string& deviceId) override {
        calls.push_back("startSessionWithDeviceID(" + deviceId + ")");
    }
    void endSessionAndDisconnect(bool stopCasting) override {
        // Booleans are written as words, so a call with false records
        // "endSessionAndDisconnect(false)".
        calls.push_back(std::string("endSessionAndDisconnect(") + (stopCasting ? "true" : "false") + ")");
    }
    void sendMessage(const std::string& message) override { calls.push_back("sendMessage(" + message + ")"); }
    void setVolume(double volume) override {
        char text[32];
        // %g drops trailing zeros: 0.5 records "setVolume(0.5)", and 1.0 records "setVolume(1)".
        std::snprintf(text, sizeof text, "%g", volume);
        calls.push_back(std::string("setVolume(") + text + ")");
    }
    void mute(bool muted) override { calls.push_back(std::string("mute(") + (muted ? "true" : "false") + ")"); }
    void toggleMute() override { calls.push_back("toggleMute()"); }
};

} // namespace quro::testing
