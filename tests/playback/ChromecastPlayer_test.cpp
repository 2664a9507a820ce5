// The cast player's commands as the receiver application gets them, through a real session with a
// fake receiver on 127.0.0.1.
#include "playback/ChromecastPlayer.h"

#include "connection/ApiClient.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "playback/ChromecastSession.h"
#include "playback/PlaybackManager.h"
#include "support/FakeCastDiscoverySource.h"
#include "support/FakeCastReceiver.h"
#include "support/FakePlayer.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using testing::FakeCastReceiver;
// The same value goes to the fake receiver and to the session manager, so both sides name the same
// receiver application.
constexpr const char* kApp = "0F5096E8";

// Server and device ids are fixed. A missing user id stays unset, and a token is set whenever one
// is given, even an empty one, which the second test shows is then left out of messages.
std::shared_ptr<ApiClient> client(std::optional<std::string> userId, std::optional<std::string> token) {
    ServerInfo info;
    info.Id = "server-1";
    info.Name = "Home";
    info.UserId = std::move(userId);
    auto made = std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Desk", "1.0", "Quro"));
    if (token)
        made->setAccessToken(*token);
    return made;
}

class ChromecastPlayerTest : public ::testing::Test {
protected:
    // The player reads the client and session through lambdas at each command, so a test may
    // replace apiClient after SetUp.
    void SetUp() override {
        discovery->startDiscovery();
        session = ChromecastSession::make({&manager, discovery, page});
        player = std::make_shared<ChromecastPlayer>(ChromecastPlayer::Dependencies{
            [this] { return apiClient; }, [this] { return session; }});
    }

    // The fake discovery reports device r1 at the fake receiver's port. Waiting for the text
    // channel makes sure later commands have somewhere to go.
    void connect(std::optional<std::string> name = "Living room") {
        control->found(testing::castDevice("r1", std::move(name), "127.0.0.1", receiver.port()));
        session->startSessionWithDeviceID("r1");
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return session->hasTextChannel(); }));
    }

    /// The commands the receiver application got, parsed, once `count` have arrived.
    std::vector<json::Value> commands(std::size_t count) {
        // Messages are collected from scratch on each poll because received() holds everything so
        // far, and other namespaces are skipped. With count 0 the first poll ends the wait.
        std::vector<json::Value> found;
        platform::MainQueue::runUntil([&] {
            found.clear();
            for (const auto& message : receiver.received())
                if (message.ns == ChromecastSession::kNamespace)
                    found.push_back(json::parse(message.payload));
            return found.size() >= count;
        });
        return found;
    }

    // Members are built in declaration order, so the manager's clock and discovery's control exist
    // before they are passed on.
    FakeCastReceiver receiver{kApp};
    platform::ManualScheduler clock;
    platform::CastSessionManager manager{kApp, clock};
    std::shared_ptr<testing::FakeCastDiscoverySource::Control> control =
        std::make_shared<testing::FakeCastDiscoverySource::Control>();
    std::shared_ptr<platform::CastDiscoveryManager> discovery = std::make_shared<platform::CastDiscoveryManager>(
        std::make_unique<testing::FakeCastDiscoverySource>(control));
    std::shared_ptr<testing::RecordingPage> page = std::make_shared<testing::RecordingPage>();
    std::shared_ptr<ChromecastSession> session;
    std::shared_ptr<ApiClient> apiClient = client("user-1", "secret-token");
    std::shared_ptr<ChromecastPlayer> player;
};

TEST_F(ChromecastPlayerTest, TransportOperationsBecomeTheReceiversCommands) {
    platform::ScopedLogCapture logs;
    apiClient->setServerAddress("http://10.0.0.5:8096");
    connect();
    struct Case {
        const char* name;
        std::function<void()> operation;
        json::Value command;
        json::Value options;
    };
    // Positions are in milliseconds and sent as whole seconds rounded down: 61999 becomes 61 and
    // 999 becomes 0.
    const Case cases[] = {
        {"playPause", [&] { player->playPause(); }, "PlayPause", json::Value::object()},
        {"pause", [&] { player->pause(); }, "Pause", json::Value::object()},
        {"unpause", [&] { player->unpause(); }, "Unpause", json::Value::object()},
        {"nextTrack", [&] { player->nextTrack(); }, "NextTrack", json::Value::object()},
        {"prevTrack", [&] { player->prevTrack(); }, "PreviousTrack", json::Value::object()},
        {"stop", [&] { player->stop(NumberObject(true)); }, "stop", json::Value::object()},
        {"setPosition 61999", [&] { player->setPosition(NumberObject(61999)); }, "Seek", {{"position", 61}}},
        {"setPosition 999", [&] { player->setPosition(NumberObject(999)); }, "Seek", {{"position", 0}}},
        {"seekRelative -10", [&] { player->seekRelative(NumberObject(-10)); }, "SeekRelative", {{"offset", -10}}},
    };
    // Everything is sent before waiting, so the receiver must see the commands in call order.
    for (const auto& c : cases)
        c.operation();
    player->execute("playPause", json::Value());
    player->setRepeatMode("RepeatAll");
    const auto received = commands(std::size(cases));
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        // Every command carries the same identity fields: user, device, token, server id and
        // address, and receiver name.
        const json::Value expected = {{"command", cases[index].command}, {"options", cases[index].options},
                                      {"userId", "user-1"},  {"deviceId", "device-1"},
                                      {"accessToken", "secret-token"}, {"serverId", "server-1"},
                                      {"serverAddress", "http://10.0.0.5:8096"}, {"receiverName", "Living room"}};
        EXPECT_EQ(received[index], expected);
    }
    // The token reaches the receiver but must appear in no log line.
    EXPECT_FALSE(logs.sink().contains("secret-token"));
}

TEST_F(ChromecastPlayerTest, AClientWithoutUserOrTokenAndAReceiverWithoutNameLeaveThoseOut) {
    apiClient = client(std::nullopt, "");
    connect(std::nullopt);
    player->pause();
    const auto received = commands(1);
    ASSERT_EQ(received.size(), 1u);
    // With no user and an empty token those keys are absent, and an unnamed receiver is called
    // "Chromecast".
    EXPECT_EQ(received[0], (json::Value{{"command", "Pause"}, {"options", json::Value::object()},
                                        {"deviceId", "device-1"}, {"serverId", "server-1"},
                                        {"receiverName", "Chromecast"}}));
}

TEST_F(ChromecastPlayerTest, WithoutAServerNothingIsSentOrLogged) {
    connect();
    apiClient = nullptr;
    platform::ScopedLogCapture logs;
    player->pause();
    // The 50 ms run gives any stray message time to reach the receiver before the check.
    platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(commands(0).empty());
    EXPECT_TRUE(logs.sink().messages("ChromecastPlayer").empty());
}

// Without connect there is no session, so pause opens no connection. message() still builds, with
// the default receiver name.
TEST_F(ChromecastPlayerTest, NoSessionMeansNoChannelAndTheTokenStaysHome) {
    platform::ScopedLogCapture logs;
    player->pause();
    EXPECT_EQ(receiver.connections(), 0);
    EXPECT_FALSE(logs.sink().contains("secret-token"));
    EXPECT_EQ(player->message("Pause", std::nullopt)->receiverName, "Chromecast");
}

TEST(ChromecastMessage, TheLogDescriptionMasksTheToken) {
    ChromecastMessage message("Pause", *client("u", "secret-token"));
    message.receiverName = std::string("bad \xff text");
    // A byte that is not valid UTF-8 makes encode throw, yet description still works and shows the
    // token only as "***".
    EXPECT_THROW(message.encode(), json::EncodingError);
    const auto description = message.description();
    EXPECT_EQ(description.find("secret-token"), std::string::npos);
    EXPECT_NE(description.find("\"accessToken\":\"***\""), std::string::npos);
}

TEST(ChromecastPlayerSwitch, ThePlaybackManagerMakesACastPlayerForChromecastInAnyCase) {
    PlaybackManager::Dependencies dependencies;
    dependencies.localPlayer = std::make_shared<testing::FakePlayer>();
    auto manager = std::make_shared<PlaybackManager>(std::move(dependencies));
    // Any letter case of "chromecast" gives a cast player, and each switch makes a new one. A name
    // such as "page" gives none.
    manager->setPlaybackIsLocal(false, "ChromeCast");
    const auto first = std::dynamic_pointer_cast<ChromecastPlayer>(manager->player());
    ASSERT_NE(first, nullptr);
    manager->setPlaybackIsLocal(false, "chromecast");
    EXPECT_NE(std::dynamic_pointer_cast<ChromecastPlayer>(manager->player()), first);
    manager->setPlaybackIsLocal(false, "page");
    EXPECT_EQ(std::dynamic_pointer_cast<ChromecastPlayer>(manager->player()), nullptr);
}

} // namespace
} // namespace quro
