// The sender against a fake receiver on 127.0.0.1: I/O runs on the main loop (pumped with
// runUntil), the heartbeat on a manual clock.
#include "platform/CastSessionManager.h"

#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/FakeCastDiscoverySource.h"
#include "support/FakeCastReceiver.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

using testing::FakeCastReceiver;
// The application id the manager launches and the fake receiver answers to; the two must use the
// same value.
constexpr const char* kApp = "0F5096E8";
constexpr const char* kCustom = "urn:x-cast:com.connectsdk";

// One object serves as both the session listener and the custom channel's delegate. Session events
// and incoming texts land in two vectors that the tests read after pumping the main loop.
struct SessionListener : CastSessionManagerListener, CastGenericChannelDelegate {
    std::vector<std::string> events;
    std::vector<std::string> texts;
    void didStartCastSession(CastSession&) override { events.push_back("started"); }
    void didFailToStartCastSession(CastSession&, const std::string& error) override { events.push_back("failed " + error); }
    void didResumeCastSession(CastSession&) override { events.push_back("resumed"); }
    void didEndCastSession(CastSession&, const std::optional<std::string>& error) override {
        events.push_back(error ? "ended " + *error : "ended");
    }
    void didReceiveDeviceVolume(CastSession&, double volume, bool muted) override {
        // std::to_string prints six decimals, so volume 1.0 becomes "volume 1.000000", the string
        // the volume test waits for.
        events.push_back("volume " + std::to_string(volume) + (muted ? " muted" : ""));
    }
    void didReceiveTextMessage(const std::string& message) override { texts.push_back(message); }
};

class CastSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = std::make_shared<SessionListener>();
        manager.addListener(listener);
    }

    // Points the device at the fake receiver's port on 127.0.0.1. A failed ASSERT here only
    // returns from this helper, so callers go on to wait for the event.
    void startWith(FakeCastReceiver& receiver) {
        device = std::make_shared<CastDevice>(testing::castDevice("r1", "Living room", "127.0.0.1", receiver.port()));
        ASSERT_TRUE(manager.startSessionWithDevice(device));
    }

    // Pumps the main queue until the event has been recorded and returns runUntil's answer, so
    // callers can ASSERT on it.
    bool waitFor(const std::string& event) {
        return MainQueue::runUntil([&] {
            return std::find(listener->events.begin(), listener->events.end(), event) != listener->events.end();
        });
    }

    bool waitForPrefix(const std::string& prefix) {
        return MainQueue::runUntil([&] {
            return std::any_of(listener->events.begin(), listener->events.end(),
                               [&](const auto& event) { return event.starts_with(prefix); });
        });
    }

    ManualScheduler clock;
    // Declared after `clock`, which the manager takes at construction, because members initialize
    // in declaration order.
    CastSessionManager manager{kApp, clock};
    std::shared_ptr<SessionListener> listener;
    std::shared_ptr<CastDevice> device;
};

TEST_F(CastSessionTest, LaunchesTheApplicationAndExchangesTextOnItsChannel) {
    FakeCastReceiver receiver(kApp);
    startWith(receiver);
    ASSERT_TRUE(waitFor("started"));
    EXPECT_TRUE(manager.hasConnectedCastSession());
    // The sender asks for the receiver's status before launching the application.
    EXPECT_EQ(receiver.typesOn("urn:x-cast:com.google.cast.receiver"),
              (std::vector<std::string>{"GET_STATUS", "LAUNCH"}));

    auto channel = std::make_shared<CastGenericChannel>(kCustom, listener);
    manager.currentCastSession()->addChannel(channel);
    // An empty optional means no error. The text then comes back on the same namespace, so the
    // first text heard equals the one sent.
    EXPECT_EQ(channel->sendTextMessage(R"({"hello":1})"), std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !listener->texts.empty(); }));
    EXPECT_EQ(listener->texts.front(), R"({"hello":1})");

    // A message the receiver starts on its own must reach the delegate too.
    receiver.sendFromApplication(kCustom, R"({"pushed":true})");
    ASSERT_TRUE(MainQueue::runUntil([&] { return listener->texts.size() == 2; }));
    EXPECT_EQ(listener->texts[1], R"({"pushed":true})");
}

TEST_F(CastSessionTest, SetsVolumeAndMuteAndHearsTheReceiversStatus) {
    FakeCastReceiver receiver(kApp);
    startWith(receiver);
    ASSERT_TRUE(waitFor("started"));
    auto session = manager.currentCastSession();
    // Each change is confirmed by the status the receiver sends back, which the listener records
    // as a volume line.
    ASSERT_TRUE(session->setDeviceVolume(1.0f));
    ASSERT_TRUE(waitFor("volume 1.000000"));
    ASSERT_TRUE(session->setDeviceMuted(true));
    ASSERT_TRUE(waitFor("volume 1.000000 muted"));
    EXPECT_TRUE(session->currentDeviceMuted());
}

TEST_F(CastSessionTest, EndingStopsTheApplicationAndClosesTheConnection) {
    FakeCastReceiver receiver(kApp);
    startWith(receiver);
    ASSERT_TRUE(waitFor("started"));
    // The end is reported before any pumping, while STOP reaches the receiver only once the main
    // queue runs.
    EXPECT_TRUE(manager.endSessionAndStopCasting(true));
    EXPECT_EQ(listener->events.back(), "ended");
    EXPECT_EQ(manager.currentCastSession(), nullptr);
    ASSERT_TRUE(MainQueue::runUntil([&] {
        const auto types = receiver.typesOn("urn:x-cast:com.google.cast.receiver");
        return !types.empty() && types.back() == "STOP";
    }));
}

TEST_F(CastSessionTest, AReceiverThatGoesAwayEndsTheSessionWithAnError) {
    FakeCastReceiver receiver(kApp);
    startWith(receiver);
    ASSERT_TRUE(waitFor("started"));
    // Dropping the connection without a close message must end the session with some error text,
    // hence the prefix match.
    receiver.resetConnection();
    ASSERT_TRUE(waitForPrefix("ended "));
    EXPECT_EQ(manager.currentCastSession(), nullptr);
}

TEST_F(CastSessionTest, ASilentReceiverIsEndedAfterThreeMissedHeartbeats) {
    FakeCastReceiver receiver(kApp, FakeCastReceiver::Behaviour::silentAfterLaunch);
    startWith(receiver);
    ASSERT_TRUE(waitFor("started"));
    // Three intervals, each followed by a 30 ms pump, let the heartbeats go out unanswered without
    // yet ending the session.
    for (int beat = 0; beat < 3; ++beat) {
        clock.advance(CastSession::kHeartbeatInterval);
        MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(30));
    }
    EXPECT_EQ(listener->events.back().rfind("ended", 0), std::string::npos);
    EXPECT_GE(receiver.typesOn("urn:x-cast:com.google.cast.tp.heartbeat").size(), 3u);
    // The fourth missed interval ends the session inside advance itself, since no pump runs before
    // the check.
    clock.advance(CastSession::kHeartbeatInterval);
    EXPECT_EQ(listener->events.back(), "ended The receiver stopped answering");
}

TEST_F(CastSessionTest, AHostileReceiverEndsOnlyItsOwnConnection) {
    const struct {
        FakeCastReceiver::Behaviour behaviour;
        const char* event;
    } cases[] = {
        {FakeCastReceiver::Behaviour::oversizedFrameAtLaunch, "failed the receiver sent a frame that is too large"},
        {FakeCastReceiver::Behaviour::badProtobufAtLaunch, "failed the receiver sent a malformed frame"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.event);
        // Each case clears the events and makes its own receiver, so each failure message is
        // checked on its own.
        listener->events.clear();
        FakeCastReceiver receiver(kApp, item.behaviour);
        startWith(receiver);
        ASSERT_TRUE(waitFor(item.event));
        EXPECT_EQ(manager.currentCastSession(), nullptr);
    }
}

// The message that ends the session drops the last owner of the connection while the connection is
// still handling the rest of that same read (the address sanitizer catches a read of it after that).
TEST_F(CastSessionTest, AReceiverThatClosesTheSessionAndTheStreamInOneReadEndsItOnce) {
    for (auto behaviour : {FakeCastReceiver::Behaviour::closeAndEndOfStreamAtLaunch,
                           FakeCastReceiver::Behaviour::closeAndBadFrameAtLaunch}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        listener->events.clear();
        FakeCastReceiver receiver(kApp, behaviour);
        startWith(receiver);
        ASSERT_TRUE(waitForPrefix("failed "));
        // Exactly one event is expected: the close message fails the start once, and neither the
        // end of stream nor the bad frame in the same read adds another.
        EXPECT_EQ(listener->events, (std::vector<std::string>{"failed The receiver closed the session"}));
        EXPECT_EQ(manager.currentCastSession(), nullptr);
    }
}

TEST_F(CastSessionTest, ARefusedConnectionFailsTheStart) {
    std::uint16_t port;
    {
        // The receiver is destroyed at the end of this block, so its port is closed and the
        // connection attempt is refused.
        FakeCastReceiver gone(kApp);
        port = gone.port();
    }
    device = std::make_shared<CastDevice>(testing::castDevice("r1", "Gone", "127.0.0.1", port));
    ASSERT_TRUE(manager.startSessionWithDevice(device));
    ASSERT_TRUE(waitForPrefix("failed connect"));
    // A device with no address cannot be started at all, so the call returns false at once rather
    // than reporting a failure later.
    EXPECT_FALSE(manager.startSessionWithDevice(std::make_shared<CastDevice>(testing::castDevice("r2", "No address", std::nullopt))));
}

} // namespace
} // namespace quro::platform
