// The page's casting against a fake receiver on 127.0.0.1 and a hand-driven discovery source.
#include "playback/ChromecastSession.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/CommaNumericLocale.h"
#include "support/FakeCastDiscoverySource.h"
#include "support/FakeCastReceiver.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using testing::FakeCastReceiver;
// Application id given both to the session manager and to each fake receiver in this file, so that
// the receivers' launches match what the manager asks for.
constexpr const char* kReceiverApp = "0F5096E8";

// Fixture that wires a session to a cast session manager running on a manual clock, and to a
// discovery manager whose only source is driven through `control`. Members are built in
// declaration order, so `clock` exists before `manager` takes it, and `control` exists before the
// source that shares it.
class ChromecastSessionTest : public ::testing::Test {
protected:
    // Discovery is started before the session is made, so devices announced later through
    // `control` reach a manager that is already listening.
    void SetUp() override {
        discovery->startDiscovery();
        session = ChromecastSession::make({&manager, discovery, page});
    }

    void addReceiver(FakeCastReceiver& receiver, std::string id = "r1", std::string name = "Living room") {
        control->found(testing::castDevice(std::move(id), std::move(name), "127.0.0.1", receiver.port()));
    }

    // Runs the main queue until the page has recorded exactly this script. Returns false when
    // runUntil gives up, and each caller turns that into an assertion failure.
    bool waitForScript(const std::string& script) {
        return platform::MainQueue::runUntil([&] { return hasScript(script); });
    }
    // Compares whole scripts, so a match needs every character to agree, including JSON key order
    // and spacing.
    bool hasScript(const std::string& script) const {
        const auto scripts = page->scripts();
        return std::find(scripts.begin(), scripts.end(), script) != scripts.end();
    }
    // Runs queued work for 50 ms with a predicate that is never true. Used where replies must have
    // time to arrive before a check that nothing reached the page.
    void pump() { platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(50)); }

    // The session-started script up to the port. The port differs on each run, so startedScript
    // appends it together with the closing brace and parenthesis.
    static constexpr const char* kStarted =
        R"(Chromecast.onSessionEvent("sessionStarted", {"id":"r1","ipAddress":"127.0.0.1","name":"Living room","servicePort":)";

    std::string startedScript(const FakeCastReceiver& receiver) const {
        return kStarted + std::to_string(receiver.port()) + "});";
    }

    // Scheduler advanced by hand; the heartbeat loop in the receiver-loss test depends on it.
    platform::ManualScheduler clock;
    platform::CastSessionManager manager{kReceiverApp, clock};
    std::shared_ptr<testing::FakeCastDiscoverySource::Control> control =
        std::make_shared<testing::FakeCastDiscoverySource::Control>();
    std::shared_ptr<platform::CastDiscoveryManager> discovery = std::make_shared<platform::CastDiscoveryManager>(
        std::make_unique<testing::FakeCastDiscoverySource>(control));
    std::shared_ptr<testing::RecordingPage> page = std::make_shared<testing::RecordingPage>();
    std::shared_ptr<ChromecastSession> session;
};

// Covers the whole path: discovery into the device list, start, messages in both directions, and a
// second start that joins the open session.
TEST_F(ChromecastSessionTest, ThePageStartsASessionAndExchangesMessagesWithTheReceiver) {
    FakeCastReceiver receiver(kReceiverApp);
    addReceiver(receiver);
    // The list is refreshed from discovery before it is broadcast, so the first recorded script is
    // the targets response carrying the one announced receiver.
    session->refreshDeviceList();
    session->broadcastDeviceList();
    EXPECT_EQ(page->scripts().front(), "Chromecast.getTargetsResponse([{\"id\":\"r1\",\"ipAddress\":\"127.0.0.1\","
                                       "\"name\":\"Living room\",\"servicePort\":" +
                                           std::to_string(receiver.port()) + "}]);");

    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript(startedScript(receiver)));
    EXPECT_TRUE(session->reportedSessionStartResult());

    // The reply reaches the page with its keys in a different order from the sent text, which is
    // why the expected script has n before type.
    session->sendMessage(R"({"type":"ping","n":1})");
    ASSERT_TRUE(waitForScript(R"(Chromecast.onMessageReceived({"n":1,"type":"ping"});)"));

    // A message the receiver sends on the session's namespace without being asked. The spacing
    // inside its array is gone in the expected script, so the session writes out its own
    // serialization of what it hears.
    receiver.sendFromApplication(ChromecastSession::kNamespace, R"(["from", "receiver"])");
    ASSERT_TRUE(waitForScript(R"(Chromecast.onMessageReceived(["from","receiver"]);)"));

    // Clearing first means the comparison below sees only what the second start produced: the same
    // started script again, and no new connection on the receiver.
    page->clear();
    session->startSessionWithDeviceID("r1");
    EXPECT_EQ(page->scripts(), std::vector<std::string>{startedScript(receiver)}) << "joined, not connected again";
    EXPECT_EQ(receiver.connections(), 1);
}

// No receiver is announced, so the start finds no device. There is then no channel for the message
// or the volume, no session in the manager and no script, and the message body must not appear in
// the log.
TEST_F(ChromecastSessionTest, AnUnknownReceiverOrAMissingChannelChangesNothing) {
    platform::ScopedLogCapture logs;
    session->startSessionWithDeviceID("nobody");
    session->sendMessage(R"({"accessToken":"secret"})");
    session->setVolume(100);
    // Lets anything queued by the three calls run before the check that none of it reached the
    // page.
    pump();
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_EQ(manager.currentCastSession(), nullptr);
    EXPECT_FALSE(logs.sink().contains("secret"));
}

TEST_F(ChromecastSessionTest, VolumeAndMuteDriveTheReceiverAndItsStatusReachesThePage) {
    // A decimal comma would split the volume into two arguments and push the muted flag out.
    testing::CommaNumericLocale comma;
    FakeCastReceiver receiver(kReceiverApp);
    addReceiver(receiver);
    // Starting a session is expected to report the receiver's initial state to the page: level 50,
    // not muted.
    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript("Chromecast.onDeviceVolumeChanged(50, false);"));
    session->setVolume(100);
    ASSERT_TRUE(waitForScript("Chromecast.onDeviceVolumeChanged(100, false);"));
    session->toggleMute();
    ASSERT_TRUE(waitForScript("Chromecast.onDeviceVolumeChanged(100, true);"));
    // The page is cleared after the unmute so that the wait below matches a new report rather than
    // the identical one left over from the setVolume(100) step.
    session->mute(false);
    page->clear();
    ASSERT_TRUE(waitForScript("Chromecast.onDeviceVolumeChanged(100, false);"));
}

// Page volumes are on a 0 to 100 scale, and the receiver gets the level divided by 100. For
// example, 55.5 goes out as 0.555, and the page hears back the number it chose, 55.5, not a
// rounded value.
TEST_F(ChromecastSessionTest, TheVolumeGoesToTheReceiverAndBackToThePageAsTheNumberThePageChose) {
    FakeCastReceiver receiver(kReceiverApp);
    addReceiver(receiver);
    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript("Chromecast.onDeviceVolumeChanged(50, false);"));
    struct Case {
        double pageVolume;
        const char* level;
        const char* heard;
    };
    const Case cases[] = {
        {30, "0.3", "30"},
        {55.5, "0.555", "55.5"},
        {70, "0.7", "70"},
        {1, "0.01", "1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.level);
        page->clear();
        session->setVolume(row.pageVolume);
        ASSERT_TRUE(waitForScript(std::string("Chromecast.onDeviceVolumeChanged(") + row.heard + ", false);"))
            << (page->scripts().empty() ? std::string() : page->scripts().back());
        // Keeps the last SET_VOLUME message the receiver has seen, which is this row's message
        // because earlier rows sent theirs first.
        std::string sent;
        for (const auto& message : receiver.received())
            if (message.payload.find("SET_VOLUME") != std::string::npos)
                sent = message.payload;
        // The level must be the object's last field, written with the same digits as the row; for
        // example, a page volume of 1 must appear as "level":0.01}.
        EXPECT_NE(sent.find(std::string("\"level\":") + row.level + "}"), std::string::npos) << sent;
    }
}

// When the page ends the session, the text channel is gone at once, the receiver's last message on
// its receiver namespace is STOP, and no script reaches the page.
TEST_F(ChromecastSessionTest, EndingFromThePageStopsTheApplicationAndTellsThePageNothing) {
    FakeCastReceiver receiver(kReceiverApp);
    addReceiver(receiver);
    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript(startedScript(receiver)));
    // Lets the volume report and the other start-up scripts land before the clear, so the final
    // empty check sees only what ending the session caused.
    pump();
    page->clear();
    session->endSessionAndDisconnect(true);
    EXPECT_FALSE(session->hasTextChannel());
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        const auto types = receiver.typesOn("urn:x-cast:com.google.cast.receiver");
        return !types.empty() && types.back() == "STOP";
    }));
    EXPECT_TRUE(page->scripts().empty());
}

TEST_F(ChromecastSessionTest, LosingTheReceiverTellsThePage) {
    // Two ways of losing the receiver: it stops answering heartbeats after the launch, or it drops
    // the connection.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent heartbeat" : "connection reset");
        FakeCastReceiver receiver(kReceiverApp, silent ? FakeCastReceiver::Behaviour::silentAfterLaunch
                                               : FakeCastReceiver::Behaviour::normal);
        addReceiver(receiver);
        page->clear();
        session->startSessionWithDeviceID("r1");
        ASSERT_TRUE(waitForScript(startedScript(receiver)));
        if (silent) {
            // The loop runs kMaxMissedHeartbeats + 1 times. If the limit were 3, the clock would
            // advance by four intervals, one beat more than the session tolerates, with a pump
            // before each advance so that pending sends run.
            for (int beat = 0; beat <= platform::CastSession::kMaxMissedHeartbeats; ++beat) {
                pump();
                clock.advance(platform::CastSession::kHeartbeatInterval);
            }
        } else {
            receiver.resetConnection();
        }
        ASSERT_TRUE(waitForScript("Chromecast.onDisconnectWithError();"));
        EXPECT_FALSE(session->hasTextChannel());
        // No expectation is attached to this send; the call only has to return when there is no
        // channel left to write to.
        session->sendMessage("{}");
    }
}

TEST_F(ChromecastSessionTest, AHostileReceiverCannotPutScriptIntoThePage) {
    FakeCastReceiver receiver(kReceiverApp, FakeCastReceiver::Behaviour::customReply);
    addReceiver(receiver);
    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript(startedScript(receiver)));
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> script;
    };
    // The 5000 opening brackets are matched by 5000 closing ones, so this row is rejected only for
    // its depth, not for its syntax.
    const Case cases[] = {
        {"script after an expression", "1);alert(document.cookie);(", std::nullopt},
        {"not JSON at all", "hello", std::nullopt},
        {"nested past the bound", std::string(5000, '[') + std::string(5000, ']'), std::nullopt},
        {"markup and line separators in a string", "{\"a\":\"</script>\xe2\x80\xa8\"}",
         R"(Chromecast.onMessageReceived({"a":"\u003c/script\u003e\u2028"});)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->clear();
        receiver.setCustomReply(c.reply);
        session->sendMessage("{}");
        if (c.script) {
            ASSERT_TRUE(waitForScript(*c.script));
        } else {
            // Two pumps give the reply time to arrive and be handled before the page is checked
            // for being empty.
            pump();
            pump();
            EXPECT_TRUE(page->scripts().empty());
        }
    }
    // None of the rejected replies may end the session.
    EXPECT_TRUE(manager.hasConnectedCastSession());
}

// A launch reply the session cannot decode is expected to be reported as failToStartSession with
// the device JSON, and it still counts as a reported start result.
TEST_F(ChromecastSessionTest, AReceiverFailingTheStartIsReportedWithItsJson) {
    FakeCastReceiver receiver(kReceiverApp, FakeCastReceiver::Behaviour::badProtobufAtLaunch);
    addReceiver(receiver, "r1", "Hostile");
    session->startSessionWithDeviceID("r1");
    ASSERT_TRUE(waitForScript(R"(Chromecast.onSessionEvent("failToStartSession", {"id":"r1","ipAddress":"127.0.0.1","name":"Hostile","servicePort":)" +
                              std::to_string(receiver.port()) + "});"));
    EXPECT_TRUE(session->reportedSessionStartResult());
}

// ---- the receiver mirror ----

std::shared_ptr<const platform::CastDevice> device(const std::string& id, std::optional<std::string> name = std::nullopt) {
    // The name defaults to the id, so device("A") shows up in the mirror as A.
    return std::make_shared<platform::CastDevice>(testing::castDevice(id, name ? name : id));
}

// Collects each entry's friendly name in list order, which is what the expected vectors are
// compared against.
std::vector<std::string> idsAndNames(const DeviceDiscoveryManager& mirror) {
    std::vector<std::string> ids;
    for (const auto& entry : mirror.devices())
        ids.push_back(*entry->friendlyName);
    return ids;
}

// Feeds the mirror insert, update and remove notices by index, then compares the resulting order
// of names.
TEST(DeviceDiscoveryManager, MirrorFollowsInsertionsMovesAndRemovals) {
    struct Step {
        enum { insert, update, remove } kind;
        std::string name;
        std::size_t index;
        std::size_t newIndex = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> mirror;
    };
    // The four-entry start list A, B, C, D, which most rows extend through `with`.
    const std::vector<Step> abcd = {{Step::insert, "A", 0}, {Step::insert, "B", 1}, {Step::insert, "C", 2},
                                    {Step::insert, "D", 3}};
    auto with = [&](std::vector<Step> more) {
        auto steps = abcd;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    // An update from 3 to 1 takes D out and puts D' in at 1, giving A, D', B, C; an update from 0
    // to 3 gives B, C, D, A'. Past the end, the insert of A at 7 lands at the end, the update from
    // 9 appends B without removing A, and the removal at 5 removes nothing.
    const Case cases[] = {
        {"insertions at their index", {{Step::insert, "B", 0}, {Step::insert, "A", 0}, {Step::insert, "C", 2}}, {"A", "B", "C"}},
        {"update in place replaces the entry", with({{Step::update, "B'", 1, 1}}), {"A", "B'", "C", "D"}},
        {"update moving from 3 to 1", with({{Step::update, "D'", 3, 1}}), {"A", "D'", "B", "C"}},
        {"update moving from 0 to 3", with({{Step::update, "A'", 0, 3}}), {"B", "C", "D", "A'"}},
        {"removal at an index", with({{Step::remove, "", 2}}), {"A", "B", "D"}},
        {"indexes past the end stay within the list", {{Step::insert, "A", 7}, {Step::update, "B", 9, 9}, {Step::remove, "", 5}},
         {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No discovery source and no page, so the mirror is exercised on its own.
        auto mirror = DeviceDiscoveryManager::make(nullptr, {});
        for (const auto& step : c.steps) {
            if (step.kind == Step::insert)
                mirror->didInsertDevice(device(step.name), step.index);
            else if (step.kind == Step::update)
                mirror->didUpdateDevice(device(step.name), step.index, step.newIndex);
            else
                mirror->didRemoveDevice(nullptr, step.index);
        }
        EXPECT_EQ(idsAndNames(*mirror), c.mirror);
    }
}

// Removing index 1 sends the page a deviceRemoved script for b before the entry goes; b has no
// name, so its JSON stops after the id. Index 4 lies past the one remaining entry and changes
// nothing.
TEST(DeviceDiscoveryManager, ARemovedReceiverIsSentFromTheMirrorBeforeItGoes) {
    auto page = std::make_shared<testing::RecordingPage>();
    auto mirror = DeviceDiscoveryManager::make(nullptr, page);
    mirror->didInsertDevice(device("a", "A"), 0);
    mirror->didInsertDevice(std::make_shared<platform::CastDevice>(testing::castDevice("b", std::nullopt)), 1);
    mirror->didRemoveDevice(nullptr, 1);
    mirror->didRemoveDevice(nullptr, 4);
    EXPECT_EQ(page->scripts(), std::vector<std::string>{R"(Chromecast.deviceRemoved({"id":"b"});)"});
    EXPECT_EQ(mirror->devices().size(), 1u);
}

// Fields are written in the order id, name, address, port, and the output stops at the first
// missing one, so an absent name also drops an address that is present.
TEST(DeviceDiscoveryManager, ReceiverJsonEndsAtTheFirstMissingValue) {
    auto full = testing::castDevice("id1", "Den", "10.0.0.2", 8009);
    EXPECT_EQ(DeviceDiscoveryManager::deviceToJsonDict(full),
              (json::Value{{"id", "id1"}, {"name", "Den"}, {"ipAddress", "10.0.0.2"}, {"servicePort", 8009}}));
    EXPECT_EQ(DeviceDiscoveryManager::deviceToJsonDict(testing::castDevice("id1", "Den", std::nullopt)),
              (json::Value{{"id", "id1"}, {"name", "Den"}}));
    EXPECT_EQ(DeviceDiscoveryManager::deviceToJsonDict(testing::castDevice("id1", std::nullopt, "10.0.0.2")),
              (json::Value{{"id", "id1"}}));
    // The quotes and the markup inside the name are escaped in the serialized text.
    EXPECT_EQ(DeviceDiscoveryManager::serializeDevice(testing::castDevice("x", "\"</script>\"", std::nullopt)),
              R"({"id":"x","name":"\"\u003c/script\u003e\""})");
}

} // namespace
} // namespace quro
