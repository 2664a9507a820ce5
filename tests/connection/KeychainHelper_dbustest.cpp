/*
 * Runs the shared keychain-helper behaviour suite against a D-Bus Secret Service backend, and
 * checks how Keychain::shared() picks its backend. When a Secret Service answers on the session
 * bus, it is chosen. When the bus address points at a missing socket, or is absent with no bus in
 * the runtime folder, the file in the data root is chosen instead. Each choice is logged under
 * "KeychainHelper" and kept until setShared(nullptr) clears it.
 */
#include "platform/DataRoot.h"
#include "platform/KeychainFile.h"
#include "platform/KeychainSecretService.h"
#include "support/KeychainHelperSuite.h"
#include "support/ScopedEnvironment.h"

#include <filesystem>
#include <random>

namespace quro::testing {
namespace {

using platform::Keychain;

// Two random numbers in the collection name give each instantiation its own empty collection, so
// items left by other runs cannot show through.
std::shared_ptr<Keychain> emptySecretServiceKeychain() {
    std::random_device random;
    return std::make_shared<platform::KeychainSecretService>(
        "org.quro.client.test.H" + std::to_string(random()) + std::to_string(random()));
}

INSTANTIATE_TEST_SUITE_P(SecretService, KeychainHelperBehaviour,
                         ::testing::Values(KeychainBackend{"SecretService", emptySecretServiceKeychain}),
                         keychainBackendName);

/// Each test makes the process choose its keychain afresh, and forgets the choice afterwards.
class SharedKeychainChoice : public ::testing::Test {
protected:
    // Clearing the shared keychain before and after each test forces shared() to make its choice
    // afresh.
    SharedKeychainChoice() { Keychain::setShared(nullptr); }
    ~SharedKeychainChoice() override { Keychain::setShared(nullptr); }
};

TEST_F(SharedKeychainChoice, IsTheSecretServiceWhenOneAnswers) {
    platform::ScopedLogCapture capture;
    const auto keychain = Keychain::shared();
    EXPECT_NE(dynamic_cast<platform::KeychainSecretService*>(keychain.get()), nullptr);
    // A second call returns the same object, so the choice is made once and then reused.
    EXPECT_EQ(Keychain::shared(), keychain);
    EXPECT_THAT(capture.sink().messages("KeychainHelper"),
                ::testing::ElementsAre("Keychain items are kept in the Secret Service"));
}

TEST_F(SharedKeychainChoice, IsTheFileInTheDataRootWhenNoBusAnswers) {
    struct Case {
        const char* name;
        std::optional<std::string> busAddress;
    };
    const std::vector<Case> cases = {
        {"address of a missing socket", "unix:path=/nonexistent/quro-test/bus"},
        {"no address and no bus in the runtime folder", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDataRoot dataRoot;
        ScopedEnvironment environment;
        environment.set("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        // The runtime folder is pointed at the empty test data root, where no bus socket can be
        // found.
        environment.set("XDG_RUNTIME_DIR", dataRoot.path().string());
        platform::ScopedLogCapture capture;
        // Cleared after the environment is set, so the choice is made under this case's variables
        // rather than an earlier one's.
        Keychain::setShared(nullptr);

        const auto keychain = Keychain::shared();
        const auto* file = dynamic_cast<platform::KeychainFile*>(keychain.get());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->file(), platform::DataRoot::keychainFile());
        EXPECT_EQ(Keychain::shared(), keychain);
        EXPECT_THAT(capture.sink().messages("KeychainHelper"),
                    ::testing::ElementsAre(
                        "No Secret Service answers on the session bus; keychain items are kept in " +
                        platform::DataRoot::keychainFile().string()));

        // Writing through KeychainHelper shows that the helper uses the chosen file backend; the
        // file only appears after this first write.
        KeychainHelper::addOrUpdateWithKey("QURO_DEVICE_UUID", "id", true);
        EXPECT_TRUE(std::filesystem::exists(platform::DataRoot::keychainFile()));
        EXPECT_EQ(KeychainHelper::getValueForKey("QURO_DEVICE_UUID"), "id");
    }
}

} // namespace
} // namespace quro::testing
