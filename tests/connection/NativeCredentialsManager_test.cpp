/*
 * Tests how NativeCredentialsManager stores the credentials text it is handed and applies it to
 * its ConnectionManager. updateCredentials keeps the text as given in the keychain and decodes it.
 * A text that fails to decode is logged by error kind and changes neither the stored text nor the
 * clients. A later makeManager stands for the next launch and must rebuild clients from the stored
 * text, while a first run deletes what an earlier installation left. Further tests pin that a
 * known token stays with the addresses it was first given at, so a later record cannot lead it to
 * another server.
 */
#include "support/ConnectionManagerTesting.h"

#include "support/FakeQuroServer.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>

namespace quro::testing {
namespace {

// Prefix of the third log line on a decode failure; the error kind follows directly after it,
// which the cases below check with StartsWith.
const std::string kErrorLine = "updateConnectionManager: Error deserializing native credentials\n ";

class NativeCredentialsManagerTest : public ConnectionManagerTesting {
protected:
    // Only the lines logged under the NativeCredentialsManager category, in order, so a test can
    // match the exact sequence.
    std::vector<std::string> credentialsLog() { return logs.sink().messages("NativeCredentialsManager"); }
};

TEST_F(NativeCredentialsManagerTest, PageTextIsStoredAsGivenAndReadBackWithMillisecondDates) {
    auto manager = makeManager();
    // Spacing, key order and keys no record names are kept: the text is stored, not re-encoded.
    const std::string text = R"({ "Servers": [ {"Name":"Den","Id":"a","AccessToken":"secret-token-a",)"
                             R"("DateLastAccessed":1700000000123,"Unknown":[1]} ], "ConnectUserId":"u" })";
    manager->credentialsManager()->updateCredentials(text);

    EXPECT_EQ(storedCredentials(), text);
    const auto credentials = manager->credentialsManager()->credentials();
    ASSERT_TRUE(credentials);
    ASSERT_EQ(credentials->Servers.size(), 1u);
    EXPECT_EQ(credentials->Servers[0].AccessToken, "secret-token-a");
    EXPECT_EQ(credentials->ConnectUserId, "u");
    EXPECT_EQ(credentials->ConnectAccessToken, std::nullopt);
    ASSERT_TRUE(credentials->Servers[0].DateLastAccessed);
    // The stored 1700000000123 divided by 1000 gives 1700000000.123, and the .123 fraction must
    // survive decoding.
    EXPECT_DOUBLE_EQ(credentials->Servers[0].DateLastAccessed->secondsSince1970(), 1700000000.123)
        << "milliseconds since 1970, not seconds and not since 2001";
    EXPECT_EQ(manager->apiClient("a")->dateLastAccessed(), *credentials->Servers[0].DateLastAccessed);
    EXPECT_EQ(manager->apiClient("a")->accessToken(), "secret-token-a");
    // Exactly two lines for a good text, so a success writes no error line.
    EXPECT_THAT(credentialsLog(), ::testing::ElementsAre("Updating credentials", "start updateConnectionManager"));
    // Searches the whole captured log, not just this category, for the token.
    EXPECT_FALSE(logs.sink().contains("secret-token-a"));
}

TEST_F(NativeCredentialsManagerTest, ALaterLaunchAppliesWhatWasStored) {
    // 86400000 milliseconds is one day, so the next launch must read 86400 seconds.
    const std::string text = credentialsText({serverJson("a", "token-a", {{"DateLastAccessed", 86400000}})});
    makeManager()->credentialsManager()->updateCredentials(text);

    auto nextLaunch = makeManager();
    ASSERT_NE(nextLaunch->apiClient("a"), nullptr);
    EXPECT_EQ(nextLaunch->apiClient("a")->accessToken(), "token-a");
    EXPECT_EQ(nextLaunch->apiClient("a")->dateLastAccessed(), platform::Date::fromSecondsSince1970(86400));
    EXPECT_EQ(storedCredentials(), text);
}

TEST_F(NativeCredentialsManagerTest, AMalformedTextLeavesTheStoredCredentialsAndClientsIntact) {
    const std::string good = credentialsText({serverJson("a", "secret-token-a")});
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Each case pairs a text with the first word of the expected decode error. The last case shows
    // that one bad record rejects the whole list, so the valid server b is not applied either.
    const std::vector<Case> cases = {
        {"not JSON", "{\"Servers\": [secret-token-b", "dataCorrupted"},
        {"empty text", "", "dataCorrupted"},
        {"Servers missing", R"({"ConnectAccessToken":"secret-token-b"})", "keyNotFound"},
        {"Servers null", R"({"Servers":null})", "valueNotFound"},
        {"Servers not a list", R"({"Servers":{"Id":"b"}})", "typeMismatch"},
        {"a server without its name", credentialsText({serverJson("b", "secret-token-b", {{"Name", nullptr}})}),
         "valueNotFound"},
        {"a token of the wrong type", credentialsText({serverJson("b", std::nullopt, {{"AccessToken", 7}})}),
         "typeMismatch"},
        {"a date as text", credentialsText({serverJson("b", "secret-token-b", {{"DateLastAccessed", "2024-01-01"}})}),
         "typeMismatch"},
        {"one bad server among good ones",
         credentialsText({serverJson("b", "secret-token-b"), serverJson("c", std::nullopt, {{"Id", 3}})}),
         "typeMismatch"},
    };
    // Each case starts from a fresh manager that holds the good text, so the bad text can be
    // checked against known clients, stored text and post count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        manager->credentialsManager()->updateCredentials(good);
        // Taken before the bad update; the count must be the same afterwards, which shows the bad
        // text caused no post.
        const auto postsBefore = drainedPosts().size();
        logs.sink().clear();

        manager->credentialsManager()->updateCredentials(c.text);

        EXPECT_EQ(storedCredentials(), good);
        EXPECT_THAT(idsOf(manager->allApiClients()), ::testing::ElementsAre("a"));
        EXPECT_EQ(manager->apiClient("a")->accessToken(), "secret-token-a");
        EXPECT_EQ(drainedPosts().size(), postsBefore) << "nothing was applied";
        const auto lines = credentialsLog();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Updating credentials");
        EXPECT_EQ(lines[1], "start updateConnectionManager");
        EXPECT_THAT(lines[2], ::testing::StartsWith(kErrorLine + c.error));
        EXPECT_FALSE(logs.sink().contains("secret-token")) << "a failure names kind and place, never the text";
    }
}

TEST_F(NativeCredentialsManagerTest, AnotherCallersBrokenTextDoesNotRemoveGoodStoredCredentials) {
    const std::string good = credentialsText({serverJson("a", "token-a")});
    // Stored directly, without a manager, so the manager below starts from this text.
    storeCredentials(good);
    auto manager = makeManager();
    // Calls updateConnectionManager directly, skipping updateCredentials. Broken input here must
    // not delete the good stored text.
    manager->credentialsManager()->updateConnectionManager("{broken");
    EXPECT_EQ(storedCredentials(), good);
    EXPECT_THAT(credentialsLog(), ::testing::Contains(::testing::StartsWith(kErrorLine)));
}

TEST_F(NativeCredentialsManagerTest, ABrokenStoredTextIsReadAsNoneButRemovedWhenApplied) {
    const std::string broken = R"({"Servers":"secret"})";
    storeCredentials(broken);
    // At start-up the stored text decodes with Servers not a list, so no clients are made and the
    // text is deleted.
    auto manager = makeManager();
    EXPECT_TRUE(manager->allApiClients().empty());
    EXPECT_EQ(storedCredentials(), std::nullopt) << "start-up does not try a broken stored text again";

    // The broken text is stored again to show that credentials() only reads it.
    storeCredentials(broken);
    logs.sink().clear();
    EXPECT_EQ(manager->credentialsManager()->credentials(), std::nullopt);
    EXPECT_EQ(storedCredentials(), broken) << "reading alone deletes nothing";
    EXPECT_TRUE(credentialsLog().empty()) << "and logs nothing";

    // loadCredentials, unlike credentials(), goes on to apply the stored text, so the undecodable
    // text is deleted and nothing is posted.
    manager->credentialsManager()->loadCredentials();
    EXPECT_EQ(storedCredentials(), std::nullopt);
    EXPECT_TRUE(drainedPosts().empty());
}

TEST_F(NativeCredentialsManagerTest, AnEmptyServerListIsAppliedAndKept) {
    auto manager = makeManager();
    // Adds a server outside the credentials path; applying an empty list must not remove it from
    // the manager.
    manager->updateServers({serverInfo("a")});
    const std::string empty = R"({"Servers":[]})";
    manager->credentialsManager()->updateCredentials(empty);
    EXPECT_EQ(storedCredentials(), empty);
    EXPECT_EQ(manager->allApiClients().size(), 1u);
    // Two posts are expected, and the last one still carries the one client.
    ASSERT_EQ(drainedPosts().size(), 2u);
    EXPECT_EQ(posts.back().clients.size(), 1u);
    // An empty Servers list decodes to a default NativeCredentials.
    EXPECT_EQ(manager->credentialsManager()->credentials(), NativeCredentials{});
}

TEST_F(NativeCredentialsManagerTest, WithoutItsConnectionManagerTextsAreStoredButNotApplied) {
    // An empty weak_ptr: there is no ConnectionManager to reach, so the text can only be stored.
    NativeCredentialsManager orphan{std::weak_ptr<ConnectionManager>()};
    const std::string text = credentialsText({serverJson("a", "token-a")});
    orphan.updateCredentials(text);
    EXPECT_EQ(storedCredentials(), text);
    EXPECT_TRUE(drainedPosts().empty());
}

TEST_F(NativeCredentialsManagerTest, AStoredTokenStaysWithTheAddressesItWasGivenAt) {
    const std::string real = "http://127.0.0.1:1";
    const std::string other = "http://127.0.0.1:2";
    const nlohmann::json signedIn = {{"ManualAddress", real}};
    struct Case {
        const char* name;
        nlohmann::json incoming;
        std::vector<std::string> addresses;
        std::optional<std::string> token;
    };
    // Every case starts from token-a at real. A record that keeps token-a cannot add or swap
    // addresses, while a new token, or no token, takes the new address.
    const std::vector<Case> cases = {
        {"another address added under the same token", serverJson("a", "token-a", {{"LocalAddress", other}, {"ManualAddress", real}}),
         {real}, "token-a"},
        {"the address swapped under the same token", serverJson("a", "token-a", {{"ManualAddress", other}}), {real}, "token-a"},
        {"the same address", serverJson("a", "token-a", signedIn), {real}, "token-a"},
        {"a sign-in at another address, with its own token", serverJson("a", "token-b", {{"ManualAddress", other}}), {other},
         "token-b"},
        {"signed out, at another address", serverJson("a", std::nullopt, {{"ManualAddress", other}}), {other}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        manager->credentialsManager()->updateCredentials(credentialsText({serverJson("a", "token-a", signedIn)}));
        manager->credentialsManager()->updateCredentials(credentialsText({c.incoming}));
        ASSERT_NE(manager->apiClient("a"), nullptr);
        EXPECT_EQ(manager->apiClient("a")->candidateAddresses(), c.addresses);
        EXPECT_EQ(manager->apiClient("a")->accessToken(), c.token);
        const auto stored = manager->credentialsManager()->credentials();
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->Servers.size(), 1u);
        auto kept = stored->Servers[0];
        EXPECT_EQ(kept.AccessToken, c.token);
        std::vector<std::string> keptAddresses;
        // Collects the address fields that are present, in Local, Manual, Remote order, to compare
        // with the client's candidates.
        for (const auto& field : {kept.LocalAddress, kept.ManualAddress, kept.RemoteAddress})
            if (field)
                keptAddresses.push_back(*field);
        EXPECT_EQ(keptAddresses, c.addresses);
        EXPECT_EQ(makeManager()->apiClient("a")->candidateAddresses(), c.addresses) << "and so at the next start";
        // Cleared so the next case starts from an empty keychain.
        KeychainHelper::deleteValue(NativeCredentialsManager::credentialsKey);
    }
}

TEST_F(NativeCredentialsManagerTest, AnAddressHandedOverLaterUnderAKnownTokenNeverReceivesIt) {
    // The real server is slow to answer; another program answers at once under the same Id.
    FakeQuroServer real;
    FakeQuroServer impostor;
    // The three-second delay on real's info route gives the impostor the chance to answer first if
    // the client ever tried it.
    real.route("GET", "/quro/system/info/public", FakeReply(200, "{}").withDelay(std::chrono::seconds(3)));
    real.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[]"));
    // The impostor answers every request with 200, so any request it received is recorded for the
    // check below.
    impostor.setFallback([](const RecordedRequest&) { return FakeReply(200, "[]"); });

    const auto record = [&](nlohmann::json addresses) { return credentialsText({serverJson("a", "secret-token-a", addresses)}); };
    // Two separate managers write in turn: first the token at real only, then the same token with
    // the impostor's address added in front.
    makeManager()->credentialsManager()->updateCredentials(record({{"ManualAddress", real.baseUrl()}}));
    makeManager()->credentialsManager()->updateCredentials(
        record({{"LocalAddress", impostor.baseUrl()}, {"ManualAddress", real.baseUrl()}, {"LastConnectionMode", 1}}));

    auto nextStart = makeManager();
    auto client = nextStart->apiClient("a");
    ASSERT_NE(client, nullptr);
    // Waits up to 30 seconds for the client to settle on an address.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return client->serverAddress().has_value(); }, std::chrono::seconds(30)));
    std::atomic<bool> answered = false;
    client->getReadySyncItems([&](std::optional<std::vector<SyncJobItem>>, std::optional<MessageError>) { answered = true; });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return answered.load(); }, std::chrono::seconds(30)));

    EXPECT_EQ(client->serverAddress(), real.baseUrl());
    // No request the impostor received may carry the token in its authorization header.
    for (const auto& request : impostor.requests())
        EXPECT_EQ(request.header("X-Quro-Authorization").value_or("").find("secret-token-a"), std::string::npos)
            << request.method << " " << request.path;
    EXPECT_TRUE(std::ranges::any_of(real.requests(), [](const RecordedRequest& request) {
        return request.path == "/quro/Sync/Items/Ready" &&
               request.header("X-Quro-Authorization").value_or("").find("secret-token-a") != std::string::npos;
    }));
}

class FirstRunCredentials : public ConnectionManagerTesting {
protected:
    // Passes true to the base fixture, which sets up the first run of the data folder for these
    // tests.
    FirstRunCredentials() : ConnectionManagerTesting(true) {}
};

TEST_F(FirstRunCredentials, AnEarlierInstallationsCredentialsAreDeletedAndNotUsed) {
    storeCredentials(credentialsText({serverJson("a", "token-a")}));
    auto manager = makeManager();
    EXPECT_TRUE(manager->allApiClients().empty());
    EXPECT_EQ(storedCredentials(), std::nullopt);
    EXPECT_TRUE(drainedPosts().empty());

    const std::string text = credentialsText({serverJson("b", "token-b")});
    manager->credentialsManager()->updateCredentials(text);
    auto nextLaunch = makeManager();
    // The second makeManager is no longer a first run, so it keeps and uses what the first one
    // stored.
    EXPECT_NE(nextLaunch->apiClient("b"), nullptr) << "only the first run deletes";
}

} // namespace
} // namespace quro::testing
