/*
 * Runs the credentials manager against the session's real Secret Service instead of a test
 * keychain. Each fixture builds a schema name from two random numbers, so entries from one run are
 * not read by another. The destructor deletes the stored credentials key after each test. The
 * tests write credentials through one manager, then make a new manager for the next launch and
 * check that it rebuilds its clients from what the keyring kept.
 */
#include "platform/KeychainSecretService.h"
#include "support/ConnectionManagerTesting.h"
#include "support/TestDataRoot.h"

#include <gmock/gmock.h>

#include <random>

namespace quro::testing {
namespace {

/// The credentials go through the session's real Secret Service, under a label of this test's own.
class SecretServiceCredentials : public ConnectionManagerTesting {
protected:
    SecretServiceCredentials() {
        std::random_device random;
        // Two draws of random_device are appended to the prefix, so each fixture gets its own
        // schema name even in the same session keyring.
        schemaName = "org.quro.client.test.C" + std::to_string(random()) + std::to_string(random());
        useKeychain(std::make_shared<platform::KeychainSecretService>(schemaName));
    }

    std::string schemaName;
    // Deletes the credentials key after each test, whether it passed or failed, so nothing of this
    // schema stays behind in the user's keyring.
    ~SecretServiceCredentials() override { KeychainHelper::deleteValue(NativeCredentialsManager::credentialsKey); }
};

TEST_F(SecretServiceCredentials, RoundTripKeepsTheTextAndTheNextLaunchGetsItsClients) {
    const std::string text =
        credentialsText({serverJson("a", "token-a", {{"DateLastAccessed", 1700000000000}}), serverJson("b", "token-b")});
    auto manager = makeManager();
    manager->credentialsManager()->updateCredentials(text);
    EXPECT_EQ(storedCredentials(), text);

    const auto credentials = manager->credentialsManager()->credentials();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->ConnectAccessToken, "connect-secret");
    ASSERT_EQ(credentials->Servers.size(), 2u);
    // The record holds 1700000000000, which is read as milliseconds and so comes back as
    // 1700000000 seconds.
    EXPECT_EQ(credentials->Servers[0].DateLastAccessed, platform::Date::fromSecondsSince1970(1700000000));

    // A truncated JSON text that cannot decode; the keyring entry written above must be left as it
    // was.
    manager->credentialsManager()->updateCredentials("{\"Servers\":");
    EXPECT_EQ(storedCredentials(), text) << "a malformed text does not replace stored credentials";

    auto nextLaunch = makeManager();
    EXPECT_THAT(idsOf(nextLaunch->allApiClients()), ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(nextLaunch->apiClient("b")->accessToken(), "token-b");
    // The expected primary client is a, the first server in the stored text.
    EXPECT_EQ(nextLaunch->primaryApiClient()->serverId(), "a");
}

TEST_F(SecretServiceCredentials, TheFirstRunOfAnotherDataFolderLeavesThisFoldersCredentials) {
    const std::string text = credentialsText({serverJson("a", "token-a")});
    makeManager()->credentialsManager()->updateCredentials(text);
    {
        // `quro --data-dir NEW`: a folder of its own, first started now, on the same keyring.
        TestDataRoot trialFolder;
        // A fresh keychain object with the same schema name, so both folders share one keyring;
        // the trial must still see no stored credentials.
        useKeychain(std::make_shared<platform::KeychainSecretService>(schemaName));
        auto trial = makeManager();
        EXPECT_TRUE(trial->allApiClients().empty()) << "another folder's servers are not this one's";
        EXPECT_EQ(storedCredentials(), std::nullopt);
        trial->credentialsManager()->updateCredentials(credentialsText({serverJson("b", "token-b")}));
        // Removes the trial's entry before its folder goes away, so the checks below see only the
        // first folder's text.
        KeychainHelper::deleteValue(NativeCredentialsManager::credentialsKey);
    }
    // Back in the first folder, a new keychain object under the same schema must still find the
    // first text unchanged.
    useKeychain(std::make_shared<platform::KeychainSecretService>(schemaName));
    EXPECT_EQ(storedCredentials(), text);
    auto nextLaunch = makeManager();
    EXPECT_THAT(idsOf(nextLaunch->allApiClients()), ::testing::UnorderedElementsAre("a"));
}

} // namespace
} // namespace quro::testing
