/*
 * Runs the shared keychain-helper suite against the file backend, then checks the file's contents
 * and, with a scripted keychain, the exact calls and log lines of KeychainHelper. The file tests
 * install a fresh file keychain in the test data root. The algorithm tests install a
 * ScriptedKeychain: each case sets its statuses, and the queries it records are then compared.
 * Every scripted case resets that same object in place, because it is the one registered as
 * shared. The log checks also require that the stored value never appears in any line.
 */
#include "platform/DataRoot.h"
#include "platform/KeychainFile.h"
#include "support/KeychainHelperSuite.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quro::testing {
namespace {

using platform::Keychain;
using platform::KeychainAccessibility;
using platform::KeychainChanges;
using platform::KeychainItem;
using platform::KeychainMatch;
using platform::KeychainQuery;
using platform::KeychainStatus;
using platform::KeychainSynchronizable;

// Removing the file first makes each backend start with no items, even if an earlier test left
// some behind.
std::shared_ptr<Keychain> emptyFileKeychain() {
    std::filesystem::remove(platform::DataRoot::keychainFile());
    return std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile());
}

INSTANTIATE_TEST_SUITE_P(File, KeychainHelperBehaviour,
                         ::testing::Values(KeychainBackend{"File", emptyFileKeychain}), keychainBackendName);

class KeychainHelperFile : public ::testing::Test {
protected:
    // dataRoot is a member, so it exists before this body installs the file keychain, and it is
    // destroyed only after the destructor has cleared it.
    KeychainHelperFile() { Keychain::setShared(emptyFileKeychain()); }
    ~KeychainHelperFile() override { Keychain::setShared(nullptr); }

    // Parses the whole keychain file as JSON; parsing throws if the file is missing or malformed.
    nlohmann::json fileContents() const {
        std::ifstream in(platform::DataRoot::keychainFile());
        return nlohmann::json::parse(in);
    }

    TestDataRoot dataRoot;
};

TEST_F(KeychainHelperFile, ReplacingAValueKeepsOneItemInAFileReadableByItsOwnerOnly) {
    // The first write asks for background access and the second does not. The item keeps
    // afterFirstUnlock, so an update without the background flag leaves the earlier accessibility.
    KeychainHelper::addOrUpdateWithKey("SERVER_CREDENTIALS_KEY", "first", true);
    KeychainHelper::addOrUpdateWithKey("SERVER_CREDENTIALS_KEY", "second");

    const auto items = fileContents().at("items");
    // A second write under the same key replaces the item rather than adding another.
    ASSERT_EQ(items.size(), 1u);
    // The value is stored in an encoded form, not as the plain text written.
    EXPECT_EQ(items[0].at("value"), "c2Vjb25k");
    EXPECT_EQ(items[0].at("accessible"), "afterFirstUnlock");

    struct stat info {};
    ASSERT_EQ(::stat(platform::DataRoot::keychainFile().c_str(), &info), 0);
    // Only the owner's read and write permission bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

/// Answers scripted statuses and records what the store asked for.
class ScriptedKeychain : public Keychain {
public:
    int addStatus = KeychainStatus::success;
    int updateStatus = KeychainStatus::success;
    // Returned unchanged by every copyMatchingOne call; it is default-constructed until a case
    // sets it.
    KeychainMatch match;
    int deleteStatus = KeychainStatus::success;
    int deleteAllStatus = KeychainStatus::success;

    std::vector<KeychainItem> added;
    std::vector<std::pair<KeychainQuery, KeychainChanges>> updated;
    std::vector<KeychainQuery> copied;
    std::vector<KeychainQuery> deleted;
    int deleteAllCalls = 0;

    int add(const KeychainItem& item) override {
        added.push_back(item);
        return addStatus;
    }
    int update(const KeychainQuery& query, const KeychainChanges& changes) override {
        updated.emplace_back(query, changes);
        return updateStatus;
    }
    KeychainMatch copyMatchingOne(const KeychainQuery& query) override {
        copied.push_back(query);
        return match;
    }
    int deleteMatching(const KeychainQuery& query) override {
        deleted.push_back(query);
        return deleteStatus;
    }
    int deleteAllGenericPasswords() override {
        ++deleteAllCalls;
        return deleteAllStatus;
    }
};

class KeychainHelperAlgorithm : public ::testing::Test {
protected:
    KeychainHelperAlgorithm() { Keychain::setShared(keychain); }
    ~KeychainHelperAlgorithm() override { Keychain::setShared(nullptr); }

    static void expectItemQuery(const KeychainQuery& query, KeychainSynchronizable synchronizable) {
        EXPECT_EQ(query.account, "the key");
        EXPECT_EQ(query.generic, "the key");
        EXPECT_EQ(query.accessGroup, QuroKitConstants::appGroupIdentifier);
        EXPECT_EQ(query.synchronizable, synchronizable);
    }

    /// Every line is in the store's category, and none carries the value.
    void expectLines(const std::vector<std::string>& expected) {
        EXPECT_EQ(capture.sink().messages(), expected);
        EXPECT_EQ(capture.sink().messages("KeychainHelper"), expected);
        EXPECT_FALSE(capture.sink().contains("s3cr3t"));
    }

    // Created in the member initialiser, so it exists before the constructor registers it as the
    // shared keychain.
    std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
    platform::ScopedLogCapture capture;
};

TEST_F(KeychainHelperAlgorithm, AddOrUpdateAddsThenUpdatesADuplicateThroughTheQueryOfEitherState) {
    struct Case {
        const char* name;
        int addStatus;
        int updateStatus;
        bool updates;
        std::vector<std::string> lines;
    };
    // The add is always tried first. Only an add status of -25299, as in the "updated" and "update
    // fails" cases, leads to an update. An error line carries the last status seen: the update's
    // when one ran, otherwise the add's.
    const std::vector<Case> cases = {
        {"added", 0, 0, false, {}},
        {"updated", -25299, 0, true, {}},
        {"update fails", -25299, -25300, true, {"ERROR: Unable to addOrUpdate key. Status: -25300"}},
        {"add fails", -25291, 0, false, {"ERROR: Unable to addOrUpdate key. Status: -25291"}},
        {"locked", -25308, 0, false, {"ERROR: Unable to addOrUpdate key. Status: -25308"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs under all four combinations of background access and synchronisation,
        // which makes 20 runs in all.
        for (const bool inBackground : {false, true}) {
            for (const bool synchronizable : {false, true}) {
                *keychain = ScriptedKeychain{};
                keychain->addStatus = c.addStatus;
                keychain->updateStatus = c.updateStatus;
                capture.sink().clear();

                KeychainHelper::addOrUpdateWithKey("the key", "s3cr3t", inBackground, synchronizable);

                // Background writes ask for afterFirstUnlock; all others ask for the platform
                // default.
                const auto background = inBackground ? KeychainAccessibility::afterFirstUnlock
                                                     : KeychainAccessibility::platformDefault;
                ASSERT_EQ(keychain->added.size(), 1u);
                const auto& item = keychain->added[0];
                EXPECT_EQ(item.account, "the key");
                EXPECT_EQ(item.generic, "the key");
                EXPECT_EQ(item.accessGroup, QuroKitConstants::appGroupIdentifier);
                EXPECT_EQ(item.synchronizable, synchronizable);
                EXPECT_EQ(item.accessible, background);
                EXPECT_EQ(item.value, "s3cr3t");

                ASSERT_EQ(keychain->updated.size(), c.updates ? 1u : 0u);
                if (c.updates) {
                    const auto& [query, changes] = keychain->updated[0];
                    // The update matches synchronisable and non-synchronisable items alike, so a
                    // duplicate found in either state is overwritten.
                    expectItemQuery(query, KeychainSynchronizable::any);
                    EXPECT_EQ(changes.value, "s3cr3t");
                    // Only background writes change the accessibility; otherwise the stored one is
                    // left as it is.
                    EXPECT_EQ(changes.accessible, inBackground
                                                      ? std::optional(KeychainAccessibility::afterFirstUnlock)
                                                      : std::nullopt);
                }
                expectLines(c.lines);
            }
        }
    }
}

TEST_F(KeychainHelperAlgorithm, ReadAsksForTheGivenStateAndLogsEveryFailureButNotFound) {
    KeychainItem stored;
    stored.value = "s3cr3t";
    KeychainItem notText = stored;
    // A 0xFF byte never occurs in valid UTF-8, so this value cannot be turned into text.
    notText.value = "s3cr3t\xff";
    struct Case {
        const char* name;
        KeychainMatch match;
        std::optional<std::string> expected;
        std::vector<std::string> lines;
    };
    // Only -25300 is silent. Any other failure logs its status, and a success that carries no item
    // or non-UTF-8 data logs the invalid-data line. Every case except "found" yields nullopt.
    const std::vector<Case> cases = {
        {"found", {0, stored}, "s3cr3t", {}},
        {"not found", {-25300, std::nullopt}, std::nullopt, {}},
        {"unavailable",
         {-25291, std::nullopt},
         std::nullopt,
         {"ERROR: Unable to retrieve value for key. Status: -25291"}},
        {"locked",
         {-25308, std::nullopt},
         std::nullopt,
         {"ERROR: Unable to retrieve value for key. Status: -25308"}},
        {"no item", {0, std::nullopt}, std::nullopt, {"ERROR: Invalid data returned for key."}},
        {"not UTF-8", {0, notText}, std::nullopt, {"ERROR: Invalid data returned for key."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool synchronizable : {false, true}) {
            *keychain = ScriptedKeychain{};
            keychain->match = c.match;
            capture.sink().clear();

            EXPECT_EQ(KeychainHelper::getValueForKey("the key", synchronizable), c.expected);
            ASSERT_EQ(keychain->copied.size(), 1u);
            // Unlike adding and deleting, a read asks for exactly the requested synchronisation
            // state, never any.
            expectItemQuery(keychain->copied[0],
                            synchronizable ? KeychainSynchronizable::yes : KeychainSynchronizable::no);
            expectLines(c.lines);
        }
    }
}

TEST_F(KeychainHelperAlgorithm, DeleteValueMatchesEitherStateAndIsSilentWhenNothingWasThere) {
    struct Case {
        int status;
        std::vector<std::string> lines;
    };
    // Status 0 and -25300 are both silent, so deleting a key that is not there logs nothing.
    const std::vector<Case> cases = {
        {0, {}},
        {-25300, {}},
        {-25291, {"ERROR: deleting value for key. Status: -25291"}},
        {-25308, {"ERROR: deleting value for key. Status: -25308"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        *keychain = ScriptedKeychain{};
        keychain->deleteStatus = c.status;
        capture.sink().clear();

        KeychainHelper::deleteValue("the key");
        ASSERT_EQ(keychain->deleted.size(), 1u);
        // Deletion matches either synchronisation state, so one call removes the key whichever way
        // it was stored.
        expectItemQuery(keychain->deleted[0], KeychainSynchronizable::any);
        expectLines(c.lines);
    }
}

TEST_F(KeychainHelperAlgorithm, DeleteAllLogsEveryNonZeroStatusIncludingNotFound) {
    struct Case {
        int status;
        std::vector<std::string> lines;
    };
    // Unlike deleteValue, deleteAll logs -25300 too, and its line carries no status.
    const std::vector<Case> cases = {
        {0, {}},
        {-25300, {"ERROR: deleting all"}},
        {-25291, {"ERROR: deleting all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        *keychain = ScriptedKeychain{};
        keychain->deleteAllStatus = c.status;
        capture.sink().clear();

        KeychainHelper::deleteAll();
        EXPECT_EQ(keychain->deleteAllCalls, 1);
        expectLines(c.lines);
    }
}

} // namespace
} // namespace quro::testing
