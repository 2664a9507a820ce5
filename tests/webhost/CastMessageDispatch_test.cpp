/*
 * Checks that dispatchCastMessage maps each cast message name from the page to one call on a
 * recording casting object. Its checks cover how loosely typed bodies are read: a missing value, a
 * value of the wrong type, an out-of-range value.
 */
#include "webhost/CastMessageDispatch.h"

#include "support/RecordingCasting.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

TEST(CastMessageDispatch, EachCastMessageReachesCastingWithItsBodyRead) {
    struct Case {
        const char* name;
        json::Value body;
        std::vector<std::string> calls;
    };
    // A volume that is not a number reads as 0, and a huge one is clamped to 100. Mute follows
    // truthiness, so 1 mutes and a missing body unmutes. A message given as a string or as an
    // object is sent as the same JSON text, and a missing message makes no call.
    const Case cases[] = {
        {"getDevices", nullptr, {"broadcastDeviceList()"}},
        {"startSession", {{"device", "r1"}}, {"startSessionWithDeviceID(r1)"}},
        {"startSession", json::Value::object(), {"startSessionWithDeviceID()"}},
        {"endSession", nullptr, {"endSessionAndDisconnect(true)"}},
        {"setVolume", {{"volume", 55.5}}, {"setVolume(55.5)"}},
        {"setVolume", {{"volume", "80"}}, {"setVolume(0)"}},
        {"setVolume", {{"volume", nullptr}}, {"setVolume(0)"}},
        {"setVolume", {{"volume", 1e300}}, {"setVolume(100)"}},
        {"setMute", {{"mute", true}}, {"mute(true)"}},
        {"setMute", {{"mute", 1}}, {"mute(true)"}},
        {"setMute", nullptr, {"mute(false)"}},
        {"toggleMute", nullptr, {"toggleMute()"}},
        {"sendChromecastMessage", {{"message", "{\"a\":1}"}}, {"sendMessage({\"a\":1})"}},
        {"sendChromecastMessage", {{"message", {{"a", 1}}}}, {"sendMessage({\"a\":1})"}},
        {"sendChromecastMessage", json::Value::object(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.body.dump());
        testing::RecordingCasting casting;
        EXPECT_TRUE(isCastMessage(c.name));
        // Every known name is reported as handled, even when it makes no call.
        EXPECT_TRUE(dispatchCastMessage(casting, {c.name, c.body, "http://localhost:12344/"}));
        EXPECT_EQ(casting.calls, c.calls);
    }
    testing::RecordingCasting casting;
    // A name that is not a cast message is left unhandled, and names match case-sensitively.
    EXPECT_FALSE(dispatchCastMessage(casting, {"playVideo", nullptr, ""}));
    EXPECT_FALSE(isCastMessage("getdevices"));
    EXPECT_TRUE(casting.calls.empty());
}

} // namespace
} // namespace quro
