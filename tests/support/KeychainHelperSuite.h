// What the keychain store does on top of every keychain backend. A test file includes this once
// and instantiates the suite with its backend:
//   INSTANTIATE_TEST_SUITE_P(File, KeychainHelperBehaviour, ::testing::Values(KeychainBackend{...}),
//                            keychainBackendName);
#pragma once

#include "connection/KeychainHelper.h"
#include "platform/AppIdentity.h"
#include "platform/Log.h"
#include "support/KeychainBackend.h"
#include "support/TestDataRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quro::testing {

/// The store writes through `Keychain::shared()`, here the backend under test; every log line
/// is captured.
class KeychainHelperBehaviour : public ::testing::TestWithParam<KeychainBackend> {
protected:
    using Sync = platform::KeychainSynchronizable;
    using Access = platform::KeychainAccessibility;

    // setShared makes the static KeychainHelper calls write to this test's keychain.
    void SetUp() override { useFreshKeychain(); }
    // Clears the shared keychain, so a later test cannot reach a keychain whose test has ended.
    void TearDown() override { platform::Keychain::setShared(nullptr); }

    // Replaces the fixture's handle and the shared keychain together. They must be the same
    // object, or storedItem would not see what KeychainHelper wrote.
    void useFreshKeychain() {
        keychain = GetParam().make();
        platform::Keychain::setShared(keychain);
    }

    // Mirrors the attributes the store writes: the key as both account and generic attribute, in
    // the app group. The first test checks these attributes.
    static platform::KeychainQuery queryFor(std::string_view key, Sync synchronizable) {
        return {.account = std::string(key),
                .generic = std::string(key),
                .accessGroup = std::string(QuroKitConstants::appGroupIdentifier),
                .synchronizable = synchronizable};
    }

    // Gives nullopt whenever the lookup returns no item, whatever the status.
    std::optional<platform::KeychainItem> storedItem(std::string_view key, Sync synchronizable) {
        return keychain->copyMatchingOne(queryFor(key, synchronizable)).item;
    }

    /// Stores raw bytes as the store would have written them.
    void storeBytes(std::string_view key, std::string bytes) {
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on
        // after a failed add.
        ASSERT_EQ(keychain->add({.account = std::string(key),
                                 .generic = std::string(key),
                                 .accessGroup = std::string(QuroKitConstants::appGroupIdentifier),
                                 .value = std::move(bytes)}),
                  platform::KeychainStatus::success);
    }

    // Every message captured since the last clear, from any source.
    std::vector<std::string> logLines() { return capture.sink().messages(); }

    TestDataRoot dataRoot;
    platform::ScopedLogCapture capture;
    std::shared_ptr<platform::Keychain> keychain;
};

// The second write replaces the value rather than adding an item. The item is non-synchronizable
// with platform-default accessibility, so a synchronizable read finds nothing, and nothing is
// logged.
TEST_P(KeychainHelperBehaviour, WritingAddsThenReplacesTheValueKeepingOneItem) {
    KeychainHelper::addOrUpdateWithKey("SERVER_CREDENTIALS_KEY", "first");
    EXPECT_EQ(KeychainHelper::getValueForKey("SERVER_CREDENTIALS_KEY"), "first");

    KeychainHelper::addOrUpdateWithKey("SERVER_CREDENTIALS_KEY", "second");
    EXPECT_EQ(KeychainHelper::getValueForKey("SERVER_CREDENTIALS_KEY"), "second");
    EXPECT_FALSE(KeychainHelper::getValueForKey("SERVER_CREDENTIALS_KEY", true));

    const auto item = storedItem("SERVER_CREDENTIALS_KEY", Sync::no);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->account, "SERVER_CREDENTIALS_KEY");
    EXPECT_EQ(item->generic, "SERVER_CREDENTIALS_KEY");
    EXPECT_EQ(item->accessGroup, QuroKitConstants::appGroupIdentifier);
    EXPECT_EQ(item->accessible, Access::platformDefault);
    EXPECT_FALSE(item->synchronizable);
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

// A write without the background flag keeps the stored accessibility, and a write with it sets
// afterFirstUnlock. For example, true then false still ends at afterFirstUnlock. Only false then
// false stays at the platform default.
TEST_P(KeychainHelperBehaviour, TheBackgroundFlagOfALaterWriteChangesTheAccessibilityOnlyWhenSet) {
    struct Case {
        bool firstInBackground;
        bool secondInBackground;
        Access expected;
    };
    const std::vector<Case> cases = {
        {true, false, Access::afterFirstUnlock},
        {false, true, Access::afterFirstUnlock},
        {false, false, Access::platformDefault},
        {true, true, Access::afterFirstUnlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.firstInBackground << " then " << c.secondInBackground);
        useFreshKeychain();
        KeychainHelper::addOrUpdateWithKey("QURO_DEVICE_UUID", "old", c.firstInBackground);
        KeychainHelper::addOrUpdateWithKey("QURO_DEVICE_UUID", "new", c.secondInBackground);

        const auto item = storedItem("QURO_DEVICE_UUID", Sync::no);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->value, "new");
        EXPECT_EQ(item->accessible, c.expected);
        EXPECT_FALSE(storedItem("QURO_DEVICE_UUID", Sync::yes));
    }
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

// A read must name the item's state; the default read is non-synchronizable, so it misses a
// synchronizable item. deleteValue removes the item in either state.
TEST_P(KeychainHelperBehaviour, AnItemIsReadOnlyWithItsSynchronizableStateAndDeletedEitherWay) {
    for (const bool synchronizable : {false, true}) {
        SCOPED_TRACE(synchronizable);
        useFreshKeychain();
        KeychainHelper::addOrUpdateWithKey("key", "value", false, synchronizable);

        EXPECT_EQ(KeychainHelper::getValueForKey("key", synchronizable), "value");
        EXPECT_FALSE(KeychainHelper::getValueForKey("key", !synchronizable));
        if (synchronizable) {
            EXPECT_FALSE(KeychainHelper::getValueForKey("key"));
        }

        KeychainHelper::deleteValue("key");
        EXPECT_FALSE(KeychainHelper::getValueForKey("key", synchronizable));
        EXPECT_FALSE(storedItem("key", Sync::any));
    }
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

TEST_P(KeychainHelperBehaviour, AWriteLeavesTheSynchronizableStateOfExistingItemsAndUpdatesThemAll) {
    KeychainHelper::addOrUpdateWithKey("key", "synchronized", false, true);
    // Not a duplicate of the synchronizable item: a second, local item is added.
    KeychainHelper::addOrUpdateWithKey("key", "local");
    EXPECT_EQ(KeychainHelper::getValueForKey("key", true), "synchronized");
    EXPECT_EQ(KeychainHelper::getValueForKey("key", false), "local");

    // A duplicate now: the update matches either state, so both items take the value.
    KeychainHelper::addOrUpdateWithKey("key", "both");
    EXPECT_EQ(KeychainHelper::getValueForKey("key", true), "both");
    EXPECT_EQ(KeychainHelper::getValueForKey("key", false), "both");
    // The update gave the synchronizable item the new value without making it local.
    const auto synchronized = storedItem("key", Sync::yes);
    ASSERT_TRUE(synchronized);
    EXPECT_TRUE(synchronized->synchronizable);
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

// Reading or deleting a missing key neither throws nor logs.
TEST_P(KeychainHelperBehaviour, MissingKeysAreSilent) {
    EXPECT_FALSE(KeychainHelper::getValueForKey("missing"));
    EXPECT_FALSE(KeychainHelper::getValueForKey("missing", true));
    KeychainHelper::deleteValue("missing");
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
}

// On an empty keychain, deleteAll logs exactly one error line, and it comes from the
// "KeychainHelper" source.
TEST_P(KeychainHelperBehaviour, DeleteAllLogsOnlyWhenNothingWasDeletedAndKeepsSynchronizableItems) {
    KeychainHelper::deleteAll();
    EXPECT_THAT(logLines(), ::testing::ElementsAre("ERROR: deleting all"));
    EXPECT_EQ(capture.sink().messages("KeychainHelper").size(), 1u);

    // Clearing the sink here means only the second deleteAll's lines are checked.
    capture.sink().clear();
    KeychainHelper::addOrUpdateWithKey("one", "1");
    KeychainHelper::addOrUpdateWithKey("two", "2", true);
    KeychainHelper::addOrUpdateWithKey("kept", "3", false, true);
    KeychainHelper::deleteAll();
    EXPECT_THAT(logLines(), ::testing::IsEmpty());
    EXPECT_FALSE(KeychainHelper::getValueForKey("one"));
    EXPECT_FALSE(KeychainHelper::getValueForKey("two"));
    EXPECT_EQ(KeychainHelper::getValueForKey("kept", true), "3");
}

// Only bytes that are valid UTF-8 come back, NUL included. For any other bytes the read gives
// nothing and logs an error that does not contain the value's bytes.
TEST_P(KeychainHelperBehaviour, StoredBytesAreReadAsTextOnlyWhenTheyAreUTF8) {
    struct Case {
        std::string bytes;
        bool isText;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"\xc3\xbcnic\xc3\xb8"
         "de \xf0\x9f\x8e\xb5",
         true},
        {std::string("nul\0inside", 10), true},
        {"secret\xff", false},
        {"secret\xc3", false},
        {"secret\xed\xa0\x80", false},
        {"secret\xc0\xaf", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index);
        const auto key = "key" + std::to_string(index++);
        // Cleared per case, so each expectation sees only its own read's lines.
        capture.sink().clear();
        storeBytes(key, c.bytes);

        const auto value = KeychainHelper::getValueForKey(key);
        if (c.isText) {
            EXPECT_EQ(value, c.bytes);
            EXPECT_THAT(logLines(), ::testing::IsEmpty());
        } else {
            EXPECT_FALSE(value);
            EXPECT_THAT(logLines(), ::testing::ElementsAre("ERROR: Invalid data returned for key."));
            EXPECT_FALSE(capture.sink().contains("secret"));
        }
    }
}

} // namespace quro::testing
