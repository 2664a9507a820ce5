#include "platform/KeychainSecretService.h"
#include "support/ConnectionManagerTesting.h"

#include <gmock/gmock.h>

#include <random>

namespace quro::testing {
namespace {

/// The credentials go through the session's real Secret Service, under a label of this test's own.
class SecretServiceCredentials : public ConnectionManagerTesting {
protected:
    SecretServiceCredentials() {
        std::random_device random;
        useKeychain(std::make_shared<platform::KeychainSecretService>(
            "org.quro.client.test.C" + std::to_string(random()) + std::to_string(random())));
    }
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
    EXPECT_EQ(credentials->Servers[0].DateLastAccessed, platform::Date::fromSecondsSince1970(1700000000));

    manager->credentialsManager()->updateCredentials("{\"Servers\":");
    EXPECT_EQ(storedCredentials(), text) << "a malformed text does not replace stored credentials";

    auto nextLaunch = makeManager();
    EXPECT_THAT(idsOf(nextLaunch->allApiClients()), ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(nextLaunch->apiClient("b")->accessToken(), "token-b");
    EXPECT_EQ(nextLaunch->primaryApiClient()->serverId(), "a");
}

} // namespace
} // namespace quro::testing
