/*
 * Tests how `ConnectionManager` keeps one `ApiClient` per server id. It builds that table from
 * stored or updated credentials and from `updateServers`, and posts the client list on the main
 * queue after each change. The `ConnectionManagerTesting` fixture supplies the manager factory,
 * the credential JSON helpers, the recorded `posts`, the log sink and the notification center.
 * `drainedPosts` is called before `posts` is read. Other tests cover picking and sorting clients
 * by last-access date, applying lists from several threads at once, and reachability changes.
 * Those changes come from a `FakeReachability` and set the bandwidth estimate, the last network
 * status and each client's chosen server address.
 */
#include "connection/ApiClientEx.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakeQuroServer.h"
#include "support/FakeReachability.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>
#include <cstdint>
#include <limits>

namespace quro::testing {
namespace {

using platform::NetworkStatus;

class ConnectionManagerTest : public ConnectionManagerTesting {};

// Credentials are stored before `makeManager`, so their clients must already exist when
// construction returns. Server `b` has no token and so reports `nullopt`. Before any reachability
// change, the bandwidth is the initial value and the status is -1.
TEST_F(ConnectionManagerTest, StoredServersHaveClientsBeforeConstructionEnds) {
    storeCredentials(credentialsText({serverJson("a", "token-a"), serverJson("b")}));
    auto manager = makeManager();

    EXPECT_THAT(idsOf(manager->allApiClients()), ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(manager->apiClient("a")->accessToken(), "token-a");
    EXPECT_EQ(manager->apiClient("b")->accessToken(), std::nullopt);
    EXPECT_EQ(manager->apiClient("a")->deviceId(), DeviceInfoManager().getDeviceId());
    EXPECT_EQ(manager->apiClient("a")->deviceInfo().appName, "Quro for iOS");
    EXPECT_NE(std::dynamic_pointer_cast<ApiClientEx>(manager->apiClient("a")), nullptr) << "every client is offline-aware";
    EXPECT_EQ(manager->apiClient("missing"), nullptr);
    EXPECT_EQ(manager->maxBandwidth(), ConnectionManager::initialMaxBandwidth);
    EXPECT_EQ(manager->lastNetworkStatus(), -1);
    EXPECT_EQ(manager->credentialsManager(), manager->credentialsManager()) << "made once and kept";
    // One post, from applying the stored credentials during construction.
    EXPECT_EQ(drainedPosts().size(), 1u);
}

TEST_F(ConnectionManagerTest, CredentialsChangeRebuildsTheTableAndNotifiesOnTheMainQueue) {
    auto manager = makeManager();
    EXPECT_TRUE(drainedPosts().empty()) << "no stored credentials, nothing applied";

    manager->credentialsManager()->updateCredentials(
        credentialsText({serverJson("a", "token-a"), serverJson("b", "token-b")}));
    EXPECT_THAT(idsOf(manager->allApiClients()), ::testing::UnorderedElementsAre("a", "b"));
    // `posts` stays empty until `drainedPosts` is called. The following call then returns this
    // update's post.
    EXPECT_TRUE(posts.empty()) << "the change is posted from the main queue, not inline";
    ASSERT_EQ(drainedPosts().size(), 1u);
    EXPECT_TRUE(posts[0].onMainThread);
    EXPECT_THAT(idsOf(posts[0].clients), ::testing::UnorderedElementsAre("a", "b"));

    const auto clientA = manager->apiClient("a");
    clientA->setServerAddress("http://chosen");
    // Server a signed out and was renamed; b is left out of the list.
    manager->credentialsManager()->updateCredentials(
        credentialsText({serverJson("a", std::nullopt, {{"Name", "Renamed"}, {"LocalAddress", "http://chosen"}}),
                         serverJson("c", "token-c")}));
    // `drainedPosts` returns every post so far, so this second update's post is `posts[1]`.
    ASSERT_EQ(drainedPosts().size(), 2u);
    EXPECT_TRUE(posts[1].onMainThread);
    // The post lists `b` even though the new credentials leave it out.
    EXPECT_THAT(idsOf(posts[1].clients), ::testing::UnorderedElementsAre("a", "b", "c"));

    EXPECT_EQ(manager->apiClient("a"), clientA) << "a known server keeps its client";
    EXPECT_EQ(clientA->accessToken(), std::nullopt) << "a signed-out server drops its token at once";
    EXPECT_EQ(clientA->serverName(), "Renamed");
    EXPECT_EQ(clientA->serverAddress(), "http://chosen");
    EXPECT_EQ(manager->apiClient("b")->accessToken(), "token-b") << "a server left out keeps client and token";
    EXPECT_EQ(manager->apiClient("c")->accessToken(), "token-c");
}

TEST_F(ConnectionManagerTest, AClientKeepsOnlyAnAddressItsServersRecordHolds) {
    auto manager = makeManager();
    const struct {
        const char* name;
        nlohmann::json addresses;
        std::optional<std::string> kept;
    } steps[] = {
        {"the chosen address is the record's local one", {{"LocalAddress", "http://10.0.0.2:8096"}}, "http://10.0.0.2:8096"},
        {"the same address typed by hand", {{"ManualAddress", "http://10.0.0.2:8096"}}, "http://10.0.0.2:8096"},
        {"the same address from outside", {{"RemoteAddress", "http://10.0.0.2:8096"}, {"LocalAddress", "http://other"}},
         "http://10.0.0.2:8096"},
        {"the server moved and was added at its new address, which it takes at once",
         {{"ManualAddress", "http://10.0.0.2:8920"}}, "http://10.0.0.2:8920"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Each record comes from a sign-in at its addresses: a token of its own.
        const std::string token = std::string("token for ") + step.name;
        manager->credentialsManager()->updateCredentials(credentialsText({serverJson("a", token, step.addresses)}));
        const auto client = manager->apiClient("a");
        client->setServerAddress("http://10.0.0.2:8096");
        // This second, identical update is the one under test; the first only makes the client
        // exist with that record.
        manager->credentialsManager()->updateCredentials(credentialsText({serverJson("a", token, step.addresses)}));
        EXPECT_EQ(client->serverAddress(), step.kept);
    }
}

// A server just signed in to is used at once (its first play reports to it and asks for stream
// addresses) by requests that do not wait for an address race of their own.
TEST_F(ConnectionManagerTest, ANewClientFindsItsAddressBeforeItsFirstRequest) {
    // The probe route answers with the id `two`, matching the second server below.
    FakeQuroServer server;
    server.route("GET", "/quro/system/info/public", FakeReply(200, R"({"Id":"two"})"));
    std::string refused;
    {
        // The URL is taken from a server that is destroyed at the end of the block, giving an
        // address with nothing behind it for server `two`'s local address.
        FakeQuroServer stopped;
        refused = stopped.baseUrl();
    }
    auto manager = makeManager();
    ServerInfo one = serverInfo("one", "token");
    one.ManualAddress = server.baseUrl();
    ServerInfo two = serverInfo("two", "token");
    two.LocalAddress = refused;
    two.RemoteAddress = server.baseUrl();
    manager->updateServers({one, two});

    // A server whose record holds one address gets it at once: `getUrl` yields the base URL, then
    // `/quro/`, the path and a trailing `?`.
    EXPECT_EQ(manager->apiClient("one")->getUrl("Sessions/Playing", {}), server.baseUrl() + "/quro/Sessions/Playing?")
        << "a server with one address has it at once";
    const auto client = manager->apiClient("two");
    // Server `two` has a refused local address and a working remote one. Running the main queue
    // until an address is set shows it picks the working one without a request first asking for
    // it.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return client->serverAddress().has_value(); }))
        << "a server with several addresses races them without being asked";
    EXPECT_EQ(client->serverAddress(), server.baseUrl());
    const auto lines = logs.sink().messages("ApiClient");
    // No request ran while the address was unset, since that would have logged this error.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: Server address not set"), 0);
}

TEST_F(ConnectionManagerTest, EachApplicationPostsTheClientsAsTheyAreWhenThePostRuns) {
    auto manager = makeManager();
    // All three updates post. Every post lists only `a`, because the list is read when the post
    // runs, after all three updates. The empty lists did not remove `a`, since left-out servers
    // stay.
    manager->updateServers({});
    manager->updateServers({serverInfo("a")});
    manager->updateServers({});
    ASSERT_EQ(drainedPosts().size(), 3u) << "an empty list still posts";
    for (const auto& post : posts)
        EXPECT_THAT(idsOf(post.clients), ::testing::ElementsAre("a"));
}

// Two records share the id `a`. The factory is called once, and the second record then updates
// that client's name and token.
TEST_F(ConnectionManagerTest, TheSecondRecordOfAnIdRefreshesTheClientMadeForTheFirst) {
    std::vector<ServerInfo> made;
    auto manager = makeManager([&made](ServerInfo info, DeviceInfo device) {
        made.push_back(info);
        return std::make_shared<ApiClient>(std::move(info), std::move(device));
    });
    manager->updateServers({serverInfo("a", "first", "First"),
                            serverInfo("a", "second", "Second")});
    ASSERT_EQ(made.size(), 1u) << "clients come from the factory, one per server";
    EXPECT_EQ(manager->allApiClients().size(), 1u);
    EXPECT_EQ(manager->apiClient("a")->serverName(), "Second");
    EXPECT_EQ(manager->apiClient("a")->accessToken(), "second");
}

// Eight threads wait on the latch, then apply the same ten ids with their own tokens. The result
// must be ten clients, each holding a token from one of the threads, and exactly one post per
// update.
TEST_F(ConnectionManagerTest, ListsAppliedFromSeveralThreadsAtOnceMakeOneClientPerServer) {
    std::atomic<int> made = 0;
    auto manager = makeManager([&made](ServerInfo info, DeviceInfo device) {
        ++made;
        return std::make_shared<ApiClient>(std::move(info), std::move(device));
    });
    constexpr int kThreads = 8;
    constexpr int kServers = 10;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ServerInfo> servers;
            for (int s = 0; s < kServers; ++s)
                servers.push_back(serverInfo("s" + std::to_string(s), "token-" + std::to_string(t)));
            start.arrive_and_wait();
            manager->updateServers(servers);
            manager->primaryApiClient();
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(manager->allApiClients().size(), std::size_t(kServers));
    EXPECT_GE(made.load(), kServers) << "a client made by a thread that lost the race is dropped";
    for (const auto& client : manager->allApiClients())
        EXPECT_THAT(client->accessToken().value_or(""), ::testing::StartsWith("token-"));
    EXPECT_EQ(drainedPosts().size(), std::size_t(kThreads));
}

// With `nullopt`, `DateLastAccessed` is left unset, which the sort and primary-client tests treat
// as undated.
ServerInfo accessedAt(std::string id, std::optional<double> secondsSince1970) {
    ServerInfo info = serverInfo(std::move(id));
    if (secondsSince1970)
        info.DateLastAccessed = platform::Date::fromSecondsSince1970(*secondsSince1970);
    return info;
}

// The primary client is the one with the newest date. Any dated client, even at second 0 of 1970,
// beats an undated one. Among undated clients either may win, and with no servers the result is
// `nullptr`.
TEST_F(ConnectionManagerTest, PrimaryClientIsTheOneAccessedMostRecently) {
    struct Case {
        const char* name;
        std::vector<ServerInfo> servers;
        std::vector<std::string> possible;
    };
    const std::vector<Case> cases = {
        {"older, undated, newer",
         {accessedAt("older", 1000), accessedAt("undated", std::nullopt), accessedAt("newer", 2000)},
         {"newer"}},
        {"a date before 2001 still beats no date", {accessedAt("undated", std::nullopt), accessedAt("1970", 0)}, {"1970"}},
        {"only undated", {accessedAt("x", std::nullopt), accessedAt("y", std::nullopt)}, {"x", "y"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        manager->updateServers(c.servers);
        const auto primary = manager->primaryApiClient();
        if (c.possible.empty()) {
            EXPECT_EQ(primary, nullptr);
            continue;
        }
        ASSERT_NE(primary, nullptr);
        EXPECT_THAT(c.possible, ::testing::Contains(primary->serverId()));
    }
}

// Expected order: newest date first; equal dates keep input order (`same1` before `same2`);
// undated clients go last in input order (`u1`, `u2`).
TEST(SortApiClientsByLastAccess, NewestFirstAndStableForEqualDates) {
    const DeviceInfo device("device", "app");
    auto client = [&](std::string id, std::optional<double> seconds) {
        return std::make_shared<ApiClient>(accessedAt(std::move(id), seconds), device);
    };
    std::vector<std::shared_ptr<ApiClient>> clients = {client("u1", std::nullopt), client("old", 10),
                                                       client("same1", 50), client("u2", std::nullopt),
                                                       client("new", 90), client("same2", 50)};
    // `std::vector(clients)` passes a copy, so this call must return the sorted list and leave
    // `clients` as it was.
    const auto sorted = sortApiClientsByLastAccess(std::vector(clients));
    EXPECT_THAT(idsOf(sorted), ::testing::ElementsAre("new", "same1", "same2", "old", "u1", "u2"));
    EXPECT_THAT(idsOf(clients), ::testing::ElementsAre("u1", "old", "same1", "u2", "new", "same2"))
        << "the by-value form leaves the caller's list alone";
    sortApiClientsByLastAccess(clients);
    // The in-place form must give the same order as the by-value form.
    EXPECT_EQ(clients, sorted);
}

/// A client whose last-access date moves by `step` seconds at every read, as a sign-in on another
/// thread would move it while a sort runs; it counts the reads.
class MovingDateClient : public ApiClient {
public:
    MovingDateClient(const std::string& id, double firstSeconds, double step)
        : ApiClient(accessedAt(id, firstSeconds), DeviceInfo("device", "app")), first_(firstSeconds), step_(step) {}

    // The nth read returns `first_ + step_ * n`, counting from 0. For example, `a` reads 10, then
    // 110, then 210.
    platform::Date dateLastAccessed() const override {
        const int read = reads++;
        return platform::Date::fromSecondsSince1970(first_ + step_ * read);
    }

    // Mutable and atomic so the `const` date getter can count its reads.
    mutable std::atomic<int> reads{0};

private:
    double first_;
    double step_;
};

// First reads are a=10, b=50, c=30 and d=40, which sort newest first to b, d, c, a. There are
// eight copies of each, kept together, and each client must be read exactly once. This means the
// sort takes one date per client before comparing.
TEST(SortApiClientsByLastAccess, OrdersByOneReadOfEachDateEvenWhileTheDatesMove) {
    struct Case {
        const char* id;
        double firstSeconds;
        double step;
    };
    // By first reads: b, d, c, a. Read again during the sort, "a" would overtake everyone and "c"
    // fall behind "a".
    const std::vector<Case> cases = {{"a", 10, 100}, {"b", 50, 0}, {"c", 30, -100}, {"d", 40, 1}};
    std::vector<std::shared_ptr<ApiClient>> clients;
    std::vector<std::shared_ptr<MovingDateClient>> moving;
    for (int copies = 0; copies < 8; ++copies) {
        for (const auto& c : cases) {
            moving.push_back(std::make_shared<MovingDateClient>(c.id, c.firstSeconds, c.step));
            clients.push_back(moving.back());
        }
    }
    sortApiClientsByLastAccess(clients);
    std::vector<std::string> expected;
    for (const char* id : {"b", "d", "c", "a"})
        expected.insert(expected.end(), 8, id);
    EXPECT_EQ(idsOf(clients), expected);
    for (const auto& client : moving)
        EXPECT_EQ(client->reads.load(), 1) << client->serverId();
}

class ConnectionManagerReachability : public ConnectionManagerTest {
protected:
    // The notifier is started at construction, so each test's `monitor->change` reaches the
    // manager through the fixture's `center`.
    ConnectionManagerReachability() { monitor->startNotifier(); }

    std::shared_ptr<FakeReachability> monitor = FakeReachability::make(center);
};

// Every change sets a new bandwidth estimate. Addresses are cleared only when the status differs
// from the last one, and the first change always does because the status starts at -1. Estimates
// per step: WiFi 420000000, LTE 70000000, Edge 384000 × 0.7 = 268800, unknown radio
// `unboundedMaxBandwidth`, unreachable 0.
TEST_F(ConnectionManagerReachability, EstimateFollowsEveryChangeAndAddressesResetOnANewStatusOnly) {
    auto manager = makeManager();
    manager->updateServers({serverInfo("a"), serverInfo("b")});
    struct Step {
        const char* name;
        NetworkStatus status;
        std::optional<std::string> technology;
        double estimate;
        bool addressesCleared;
    };
    const std::vector<Step> steps = {
        {"the first change always counts", platform::ReachableViaWiFi, std::nullopt, 420000000, true},
        {"same status", platform::ReachableViaWiFi, std::nullopt, 420000000, false},
        {"to LTE", platform::ReachableViaWWAN, std::string(platform::CTRadioAccessTechnologyLTE), 70000000, true},
        {"same status, slower radio", platform::ReachableViaWWAN, std::string(platform::CTRadioAccessTechnologyEdge),
         384000 * 0.7, false},
        {"unknown radio is unbounded yet finite", platform::ReachableViaWWAN, std::nullopt,
         ConnectionManager::unboundedMaxBandwidth, false},
        {"unreachable", platform::NotReachable, std::nullopt, 0, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Every client gets an address before each step, so the check after the change shows
        // whether that step cleared it.
        for (const auto& client : manager->allApiClients())
            client->setServerAddress("http://chosen-" + client->serverId());
        monitor->change(step.status, step.technology);
        EXPECT_DOUBLE_EQ(manager->maxBandwidth(), step.estimate);
        EXPECT_TRUE(std::isfinite(manager->maxBandwidth()));
        EXPECT_EQ(manager->lastNetworkStatus(), step.status);
        for (const auto& client : manager->allApiClients())
            EXPECT_EQ(client->serverAddress().has_value(), !step.addressesCleared) << client->serverId();
    }
    // Converting to `std::int64_t` and back must give the same value, so the unbounded estimate is
    // a whole number within the 64-bit range.
    EXPECT_EQ(static_cast<double>(static_cast<std::int64_t>(ConnectionManager::unboundedMaxBandwidth)),
              ConnectionManager::unboundedMaxBandwidth)
        << "the unbounded estimate converts to a 64-bit bitrate";
}

// After a new status, the client must already hold the record's local address when the change
// returns. It has no request to wait for, and nothing logs the unset-address error.
TEST_F(ConnectionManagerReachability, AfterAChangeEveryClientFindsItsAddressAgainAtOnce) {
    auto manager = makeManager();
    ServerInfo info = serverInfo("a", "token");
    info.LocalAddress = "http://10.0.0.7:8096";
    manager->updateServers({info});
    const auto client = manager->apiClient("a");
    client->setServerAddress("http://192.168.1.4:8096");

    monitor->change(platform::ReachableViaWiFi);
    EXPECT_EQ(client->serverAddress(), "http://10.0.0.7:8096") << "the address of the new network, before any request";
    const auto lines = logs.sink().messages("ApiClient");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: Server address not set"), 0);
}

// These three notifications carry, in turn, a string, no object and a null reachability pointer.
// None of them names a monitor, so the status stays -1 and the bandwidth stays at its initial
// value.
TEST_F(ConnectionManagerReachability, NotificationsWithoutAMonitorAreIgnored) {
    auto manager = makeManager();
    center.post(platform::Notification(std::string(platform::kReachabilityChangedNotification), std::string("monitor?")));
    center.post(platform::Notification(std::string(platform::kReachabilityChangedNotification)));
    center.post(platform::Notification(std::string(platform::kReachabilityChangedNotification),
                                       std::shared_ptr<platform::Reachability>()));
    EXPECT_EQ(manager->lastNetworkStatus(), -1);
    EXPECT_EQ(manager->maxBandwidth(), ConnectionManager::initialMaxBandwidth);

    std::weak_ptr<ConnectionManager> gone = manager;
    manager.reset();
    // An expired pointer confirms the reset dropped the last owner. The change below therefore
    // reaches no live manager.
    EXPECT_TRUE(gone.expired());
    // A destroyed manager no longer observes.
    monitor->change(platform::ReachableViaWiFi);
}

// The local address works and the remote one is refused. The hand-picked address on port 9 must be
// dropped by the first change, because -1 differs from WiFi.
TEST_F(ConnectionManagerReachability, AChangeForcesANewAddressRaceBeforeTheNextRequest) {
    FakeQuroServer server;
    server.route("GET", "/quro/system/info/public", FakeReply(200, R"({"Id":"a"})"));
    std::string refused;
    {
        FakeQuroServer stopped;
        refused = stopped.baseUrl();
    }
    auto manager = makeManager();
    ServerInfo info = serverInfo("a");
    info.LocalAddress = server.baseUrl();
    info.RemoteAddress = refused;
    manager->updateServers({info});
    const auto client = manager->apiClient("a");
    client->setServerAddress("http://127.0.0.1:9");

    monitor->change(platform::ReachableViaWiFi);
    EXPECT_EQ(client->serverAddress(), std::nullopt);
    // With the address cleared, `getUrl` yields `nullopt`. Running the main queue then lets the
    // address race settle on the working local address.
    EXPECT_EQ(client->getUrl("Items", {}), std::nullopt) << "no address: the request fails and a race starts";
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return client->serverAddress().has_value(); }));
    EXPECT_EQ(client->serverAddress(), server.baseUrl());
    ASSERT_GE(server.requestCount(), 1u);
    // The first request the server saw was the public-info probe of the race, not a request for
    // `Items`.
    EXPECT_EQ(server.requests().front().path, "/quro/system/info/public");
    EXPECT_EQ(client->getUrl("Items", {}), server.baseUrl() + "/quro/Items?");

    // A second WiFi change is the same status, so the address must stay and no new probes may
    // reach the server.
    const auto probes = server.requestCount();
    monitor->change(platform::ReachableViaWiFi);
    EXPECT_EQ(client->serverAddress(), server.baseUrl()) << "the same status keeps the address";
    EXPECT_TRUE(client->getUrl("Items", {}).has_value());
    EXPECT_EQ(server.requestCount(), probes);
}

} // namespace
} // namespace quro::testing
