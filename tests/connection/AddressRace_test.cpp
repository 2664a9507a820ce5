/*
 * Tests how ApiClient chooses a server address. candidateAddresses orders the info's local, manual
 * and remote addresses. tryReconnect answers at once when an address is already known or only one
 * candidate exists; otherwise it races probes of kProbePath against fake servers, one after
 * another, and the first answer wins. Reconnect turns the callback into a promise, and it records
 * whether the callback ran on the caller's queue. Tests on the manual clock start each probe by
 * advancing the scheduler; eventually polls for requests that arrive on the fake servers' threads.
 */
#include "connection/ApiClient.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quro {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;

// Every probe requests this path with the query format=json and no X-Quro-Authorization header.
const std::string kProbePath = "/quro/system/info/public";

// The name is the one the race's log line quotes, as in "Server Address for 'Living Room'
// determined at ...".
ServerInfo serverWith(std::optional<std::string> local, std::optional<std::string> manual, std::optional<std::string> remote) {
    ServerInfo info;
    info.Id = "server-1";
    info.Name = "Living Room";
    info.LocalAddress = std::move(local);
    info.ManualAddress = std::move(manual);
    info.RemoteAddress = std::move(remote);
    return info;
}

std::shared_ptr<ApiClient> clientFor(ServerInfo info) {
    return std::make_shared<ApiClient>(std::move(info), DeviceInfo("device-1", "Quro"));
}

/// Waits for something another thread does; gives up (and the test fails) after a long while.
bool eventually(const std::function<bool()>& condition) {
    // 2000 checks 5 ms apart give other threads about ten seconds, and one last check follows the
    // final sleep.
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

/// An address on which nothing listens.
std::string refusingAddress() {
    // The fake server is destroyed on return, so the URL it gave has nothing listening behind it.
    FakeQuroServer server;
    return server.baseUrl();
}

// error holds only the MessageError's description text; onQueue is true when the callback ran on
// the queue that was passed to tryReconnect.
struct RaceResult {
    std::optional<std::string> address;
    std::optional<std::string> error;
    bool onQueue = false;
};

class Reconnect {
public:
    // The race starts as soon as this object is built. The callback captures this, so the
    // Reconnect must outlive the callback, which holds when get() is called on it.
    explicit Reconnect(ApiClient& client) {
        client.tryReconnect(queue_, [this](std::optional<std::string> address, std::optional<MessageError> error) {
            result_.set_value({std::move(address), error ? std::optional(error->errorDescription()) : std::nullopt,
                               queue_->isCurrent()});
        });
    }
    // The future can be taken only once, so get() is called once per Reconnect. After 30 s it
    // records a failure and returns an empty result, so the test fails instead of hanging.
    RaceResult get() {
        auto future = result_.get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            return {};
        }
        return future.get();
    }

private:
    std::shared_ptr<platform::SerialQueue> queue_ = std::make_shared<platform::SerialQueue>("caller");
    std::promise<RaceResult> result_;
};

TEST(AddressCandidates, LoopbackManualAddressComesFirstAndEachTextOnce) {
    struct Case {
        const char* name;
        ServerInfo info;
        std::vector<std::string> candidates;
    };
    const std::vector<Case> cases = {
        {"plain order", serverWith("http://l", "http://m", "http://r"), {"http://l", "http://m", "http://r"}},
        {"localhost manual", serverWith("http://l", "http://LocalHost:8096", std::nullopt), {"http://LocalHost:8096", "http://l"}},
        {"127.0.0.1 manual", serverWith("http://l", "https://127.0.0.1/", "http://r"), {"https://127.0.0.1/", "http://l", "http://r"}},
        {"same text twice", serverWith("http://a", std::nullopt, "http://a"), {"http://a"}},
        {"case matters", serverWith("http://a", std::nullopt, "http://A"), {"http://a", "http://A"}},
        {"empty text", serverWith("", std::nullopt, std::nullopt), {""}},
        {"none", serverWith(std::nullopt, std::nullopt, std::nullopt), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clientFor(c.info)->candidateAddresses(), c.candidates);
    }
}

// Probing is skipped when an address is already set or when local and remote are the same text. In
// the single-address case no request reaches the server and dateLastAccessed stays distantPast.
TEST(AddressRace, KnownOrSingleAddressNeedsNoProbe) {
    FakeQuroServer server;
    // The remote address refuses connections, but the address set next is returned without any
    // probe.
    auto known = clientFor(serverWith(server.baseUrl(), std::nullopt, refusingAddress()));
    known->setServerAddress("http://known");
    RaceResult fromKnown = Reconnect(*known).get();
    EXPECT_EQ(fromKnown.address, "http://known");
    EXPECT_TRUE(fromKnown.onQueue);

    auto single = clientFor(serverWith(server.baseUrl(), std::nullopt, server.baseUrl()));
    Reconnect reconnect(*single);
    EXPECT_EQ(single->serverAddress(), server.baseUrl()) << "set before tryReconnect returns";
    RaceResult fromSingle = reconnect.get();
    EXPECT_EQ(fromSingle.address, server.baseUrl());
    EXPECT_TRUE(fromSingle.onQueue);
    EXPECT_EQ(single->dateLastAccessed(), ApiClient::distantPast);
    EXPECT_EQ(server.requestCount(), 0u);

    // With no candidates the callback gets no address and the error text "No server addresses
    // available".
    RaceResult none = Reconnect(*clientFor(serverWith(std::nullopt, std::nullopt, std::nullopt))).get();
    EXPECT_FALSE(none.address);
    EXPECT_EQ(none.error, "No server addresses available");
}

// The manual scheduler makes each probe's start time depend only on advance(), and the log capture
// lets tests read what ApiClient logged.
class AddressRaceOnManualClock : public ::testing::Test {
protected:
    platform::ScopedManualScheduler clock;
    platform::ScopedLogCapture logs;

    void advance(std::chrono::milliseconds by) { clock.scheduler().advance(by); }
};

// Fake servers' URLs are loop-back, so the manual one goes first at 0 ms, the local one at 200 ms,
// and the remote one after another probeStagger. The remote answers 404 at once while the others
// hold their answers for five minutes, so any answer, even an error status, decides the race.
TEST_F(AddressRaceOnManualClock, ProbesAreStaggeredAndTheFirstAnswerWinsEvenWhenListedLast) {
    FakeQuroServer slowLocal, slowManual, fastRemote;
    slowLocal.route("GET", kProbePath, FakeReply(200).withDelay(std::chrono::minutes(5)));
    slowManual.route("GET", kProbePath, FakeReply(200).withDelay(std::chrono::minutes(5)));
    fastRemote.route("GET", kProbePath, FakeReply(404));
    // A loop-back manual address is probed first, then the local and the remote one.
    auto client = clientFor(serverWith(slowLocal.baseUrl(), slowManual.baseUrl(), fastRemote.baseUrl()));

    Reconnect reconnect(*client);
    // Even the first probe waits for the clock, so nothing is sent until advance(0) runs.
    EXPECT_EQ(slowManual.requestCount(), 0u) << "even the first probe waits for the scheduler";
    advance(std::chrono::milliseconds(0));
    ASSERT_TRUE(eventually([&] { return slowManual.requestCount() == 1; }));
    // The second probe is due at 200 ms: 199 ms is not enough, and the next 1 ms releases it.
    advance(std::chrono::milliseconds(199));
    EXPECT_EQ(slowLocal.requestCount(), 0u);
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return slowLocal.requestCount() == 1; }));
    EXPECT_EQ(fastRemote.requestCount(), 0u);
    advance(ApiClient::probeStagger);

    RaceResult result = reconnect.get();
    EXPECT_EQ(result.address, fastRemote.baseUrl());
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.onQueue);
    EXPECT_EQ(client->serverAddress(), fastRemote.baseUrl());
    EXPECT_GT(client->dateLastAccessed(), ApiClient::distantPast);
    EXPECT_TRUE(logs.sink().contains("Server Address for 'Living Room' determined at " + fastRemote.baseUrl()));

    auto probe = fastRemote.requests().front();
    EXPECT_EQ(probe.path, kProbePath);
    EXPECT_EQ(probe.query, "format=json");
    EXPECT_FALSE(probe.header("X-Quro-Authorization"));
}

// The refusing manual address is probed at 0 ms and fails. The local one, probed after one
// stagger, answers and wins. A further stagger then passes, which is the third probe's slot, yet
// the remote server never gets a request.
TEST_F(AddressRaceOnManualClock, DecidedRaceSendsNoFurtherProbe) {
    FakeQuroServer answering, never;
    answering.route("GET", kProbePath, FakeReply(404));
    auto client = clientFor(serverWith(answering.baseUrl(), refusingAddress(), never.baseUrl()));

    Reconnect reconnect(*client);
    advance(std::chrono::milliseconds(0));
    advance(ApiClient::probeStagger);
    RaceResult result = reconnect.get();
    EXPECT_EQ(result.address, answering.baseUrl());
    advance(ApiClient::probeStagger);
    EXPECT_EQ(never.requestCount(), 0u);
}

// Two staggers bring all three probes out. Each one is refused, so the result carries the last
// transport error, and no server address is set.
TEST_F(AddressRaceOnManualClock, AllFailingGivesTheLastTransportError) {
    auto client = clientFor(serverWith(refusingAddress(), refusingAddress(), refusingAddress()));
    Reconnect reconnect(*client);
    advance(ApiClient::probeStagger * 2);
    RaceResult result = reconnect.get();
    EXPECT_FALSE(result.address);
    EXPECT_EQ(result.error, "Could not connect to the server.");
    EXPECT_EQ(client->serverAddress(), std::nullopt);
}

// Both callers join the same race, so they get the same address. Each server sees at most one
// probe, and only one ApiClient line (the "determined at" line) is logged.
TEST_F(AddressRaceOnManualClock, CallersDuringOneRaceShareItsResult) {
    FakeQuroServer first, second;
    first.route("GET", kProbePath, FakeReply(200, "{}"));
    second.route("GET", kProbePath, FakeReply(200, "{}"));
    auto client = clientFor(serverWith(first.baseUrl(), second.baseUrl(), std::nullopt));

    Reconnect one(*client);
    Reconnect two(*client);
    advance(ApiClient::probeStagger);
    RaceResult a = one.get();
    RaceResult b = two.get();
    EXPECT_EQ(a.address, b.address);
    EXPECT_TRUE(a.address);
    EXPECT_LE(first.requestCount(), 1u);
    EXPECT_LE(second.requestCount(), 1u);
    EXPECT_EQ(logs.sink().messages("ApiClient").size(), 1u);
}

// getUrl without an address returns nothing, logs the error, and starts a race, in that order.
// Once the race has set the address, getUrl builds base + "/quro/" + path with the query appended.
TEST_F(AddressRaceOnManualClock, GetUrlWithoutAddressStartsARaceAndAnswersNone) {
    FakeQuroServer server;
    server.route("GET", kProbePath, FakeReply(200));
    auto client = clientFor(serverWith(server.baseUrl(), std::nullopt, refusingAddress()));

    EXPECT_EQ(client->getUrl("Items", {}), std::nullopt);
    auto lines = logs.sink().messages("ApiClient");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error: Server address not set");
    EXPECT_EQ(lines[1], "tryReconnect to server");

    advance(std::chrono::milliseconds(0));
    ASSERT_TRUE(eventually([&] { return client->serverAddress().has_value(); }));
    EXPECT_EQ(client->getUrl("Items", {{"Limit", "5"}}), server.baseUrl() + "/quro/Items?Limit=5");
}

// This race runs on the real clock. The fast server is the loop-back manual address, so it is
// probed first and answers first.
TEST(AddressRace, RealClockRaceAgainstTheFakeServer) {
    FakeQuroServer slow, fast;
    slow.route("GET", kProbePath, FakeReply(200).withDelay(std::chrono::minutes(5)));
    fast.route("GET", kProbePath, FakeReply(200, "{}"));
    auto client = clientFor(serverWith(slow.baseUrl(), fast.baseUrl(), std::nullopt));
    ASSERT_TRUE(platform::MainQueue::isMainThread());

    std::optional<std::string> address;
    bool done = false;
    // No caller queue is passed; runUntil pumps the main queue until the callback has set done.
    client->tryReconnect(nullptr, [&](std::optional<std::string> chosen, std::optional<MessageError>) {
        address = std::move(chosen);
        done = true;
    });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return done; }, std::chrono::seconds(30)));
    EXPECT_EQ(address, fast.baseUrl());
}

} // namespace
} // namespace quro
