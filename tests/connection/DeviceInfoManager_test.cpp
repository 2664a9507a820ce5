/*
 * Tests how DeviceInfoManager picks, stores and reuses a device id. Each test runs on a fresh
 * TestDataRoot, and the fixture installs a file-backed keychain as the shared keychain, then
 * removes it on destruction. The sources are checked in order: keychain item, legacy "CDVUUID"
 * setting, injected vendor identifier, then a random UUID. The chosen id is expected in both the
 * keychain and the standard settings, except that a keychain answer leaves the settings as they
 * were. Further tests cover reinstallation, an unreachable keychain, concurrent first calls, and
 * the app name, version and host name with their log lines.
 */
#include "connection/DeviceInfoManager.h"

#include "connection/KeychainHelper.h"
#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/KeychainSecretService.h"
#include "platform/Log.h"
#include "platform/MachineIdentity.h"
#include "platform/SettingsStore.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quro {
namespace {

// Matches only the canonical 8-4-4-4-12 layout with uppercase hex digits, so a lowercase UUID does
// not pass; used for vendor and random ids.
const std::regex kUpperUuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
constexpr const char* kVendorId = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";

// Builds a vendor source that always returns the given value; std::nullopt stands for a machine
// with no identifier, which forces the random fallback.
DeviceInfoManager::VendorIdentifierSource vendor(std::optional<std::string> id) {
    return [id] { return id; };
}

// Each test on a fresh data root, with the keychain in that root's file.
class DeviceInfoManagerTest : public ::testing::Test {
protected:
    // By the time this body runs, dataRoot_ has switched the data root and keychain_ has opened
    // that root's keychain file, so the shared keychain lives in this test's root.
    DeviceInfoManagerTest() { platform::Keychain::setShared(keychain_); }
    // Clears the shared keychain so no later test keeps writing into this fixture's file.
    ~DeviceInfoManagerTest() override { platform::Keychain::setShared(nullptr); }

    static std::optional<std::string> storedLegacyId() {
        return platform::SettingsStore::standard().string("CDVUUID");
    }
    // The stored item itself, to see how it was written.
    std::optional<platform::KeychainItem> keychainItem() const {
        // The key fills two query fields next to the app group, and KeychainSynchronizable::any
        // finds the item however it was written, so the test can then inspect its synchronizable
        // flag.
        const std::string key = "QURO_DEVICE_UUID";
        return keychain_->copyMatchingOne({key, key, std::string(QuroKitConstants::appGroupIdentifier),
                                           platform::KeychainSynchronizable::any}).item;
    }
    // Counts exact whole-line matches, so a line logged twice gives 2, not 1.
    std::size_t logCount(const std::string& line) const {
        const auto lines = capture_.sink().messages();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Declared before keychain_ so the data root is already switched when keychain_ resolves
    // DataRoot::keychainFile(); swapping them would open the previous root's file.
    testing::TestDataRoot dataRoot_;
    std::shared_ptr<platform::KeychainFile> keychain_ =
        std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile());
    // Mutable so const helpers such as logCount can read the sink.
    mutable platform::ScopedLogCapture capture_;
};

TEST_F(DeviceInfoManagerTest, FirstLaunchTakesTheVendorIdentifierAndStoresItInBothPlaces) {
    DeviceInfoManager manager;
    const std::string id = manager.getDeviceId();
    // The test's data folder is not the default one: it is a device of its own.
    if (const auto vendorId = platform::vendorIdentifier(::getuid(), platform::KeychainDataFolder::current().path)) {
        EXPECT_EQ(id, *vendorId);
        EXPECT_NE(id, platform::vendorIdentifier()) << "the id of the account's default folder";
    }
    EXPECT_TRUE(std::regex_match(id, kUpperUuid)) << id;

    // A first launch writes the id to both places: the "CDVUUID" setting and a keychain item that
    // is not synchronizable and is readable after first unlock.
    EXPECT_EQ(storedLegacyId(), id);
    const auto item = keychainItem();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->value, id);
    EXPECT_FALSE(item->synchronizable);
    EXPECT_EQ(item->accessible, platform::KeychainAccessibility::afterFirstUnlock);

    // The repeated call returns the same id without logging again, so the "DeviceId" line is
    // counted exactly once over both calls.
    EXPECT_EQ(manager.getDeviceId(), id);
    EXPECT_EQ(logCount("DeviceId " + id), 1u);
    // A new manager whose vendor source gives a different id still answers the stored id, so the
    // vendor source is only used when nothing is stored.
    EXPECT_EQ(DeviceInfoManager(vendor("FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF")).getDeviceId(), id);
}

TEST_F(DeviceInfoManagerTest, SourcesAreTakenInOrderAndWrittenBack) {
    struct Case {
        const char* name;
        std::optional<std::string> keychain;
        std::optional<std::string> legacy;
        std::optional<std::string> vendorId;
        std::optional<std::string> expected; ///< none: a fresh random id
        bool settingsHoldTheAnswer;          ///< else "CDVUUID" stays as it was
    };
    // Each row seeds the keychain and legacy values, then expects the first present source in the
    // order keychain, legacy, vendor, random. For example, row three has no keychain item, so the
    // lowercase legacy UUID is returned unchanged and copied into the keychain.
    const std::vector<Case> cases = {
        {"keychain wins over everything", "KEYCHAIN-ID", "legacy-id", kVendorId, "KEYCHAIN-ID", false},
        {"keychain alone leaves the settings alone", "KEYCHAIN-ID", std::nullopt, kVendorId, "KEYCHAIN-ID", false},
        {"earlier version's entry moves to the keychain unchanged", std::nullopt,
         "3f2504e0-4f89-11d3-9a0c-0305e82c3301", kVendorId, "3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
        {"vendor identifier", std::nullopt, std::nullopt, kVendorId, kVendorId, true},
        {"random when the machine has no identifier", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root and a new shared keychain for every case keep the rows from seeing each
        // other's stored ids.
        testing::TestDataRoot root;
        platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
        if (c.keychain)
            KeychainHelper::addOrUpdateWithKey("QURO_DEVICE_UUID", *c.keychain, true, false);
        if (c.legacy)
            platform::SettingsStore::standard().set("CDVUUID", *c.legacy);

        const std::string id = DeviceInfoManager(vendor(c.vendorId)).getDeviceId();
        if (c.expected) {
            EXPECT_EQ(id, *c.expected);
        } else {
            EXPECT_TRUE(std::regex_match(id, kUpperUuid)) << id;
        }
        EXPECT_EQ(KeychainHelper::getValueForKey("QURO_DEVICE_UUID", false), id);
        // When the keychain answers, the legacy setting must stay exactly as seeded: absent stays
        // absent and "legacy-id" stays "legacy-id".
        EXPECT_EQ(storedLegacyId(), c.settingsHoldTheAnswer ? std::optional<std::string>(id) : c.legacy);
        // After any row, a different vendor id no longer matters because the keychain now holds
        // the answer.
        EXPECT_EQ(DeviceInfoManager(vendor("FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF")).getDeviceId(), id);
    }
}

TEST_F(DeviceInfoManagerTest, ReinstallationKeepsTheIdThroughTheKeychain) {
    const std::string id = DeviceInfoManager(vendor(std::nullopt)).getDeviceId();

    // The application's files are gone; the keychain (still the first root's file) survives.
    testing::TestDataRoot reinstalled;
    ASSERT_EQ(storedLegacyId(), std::nullopt);
    // Even with a vendor identifier on offer, the id comes from the surviving keychain, and the
    // new root's settings are not refilled.
    EXPECT_EQ(DeviceInfoManager(vendor(kVendorId)).getDeviceId(), id);
    EXPECT_EQ(storedLegacyId(), std::nullopt);
}

// Fails every operation, like a keychain that cannot be reached.
class UnavailableKeychain : public platform::Keychain {
public:
    int add(const platform::KeychainItem&) override { return platform::KeychainStatus::notAvailable; }
    int update(const platform::KeychainQuery&, const platform::KeychainChanges&) override {
        return platform::KeychainStatus::notAvailable;
    }
    // Reports no item as well as the failure status, so every lookup misses.
    platform::KeychainMatch copyMatchingOne(const platform::KeychainQuery&) override {
        return {platform::KeychainStatus::notAvailable, std::nullopt};
    }
    int deleteMatching(const platform::KeychainQuery&) override { return platform::KeychainStatus::notAvailable; }
    int deleteAllGenericPasswords() override { return platform::KeychainStatus::notAvailable; }
};

TEST_F(DeviceInfoManagerTest, WithoutAKeychainTheIdIsStillAnsweredAndKeptInTheSettings) {
    // Replaces the fixture's keychain, so every keychain read and write in this test fails.
    platform::Keychain::setShared(std::make_shared<UnavailableKeychain>());
    DeviceInfoManager first(vendor(std::nullopt));
    const std::string id = first.getDeviceId();
    EXPECT_TRUE(std::regex_match(id, kUpperUuid)) << id;
    EXPECT_EQ(first.getDeviceId(), id);
    EXPECT_EQ(storedLegacyId(), id);
    // A new manager with no vendor id would otherwise make a fresh random id, so equality shows
    // the id was read back from the settings.
    EXPECT_EQ(DeviceInfoManager(vendor(std::nullopt)).getDeviceId(), id);
}

TEST_F(DeviceInfoManagerTest, ConcurrentFirstCallsAgreeOnOneId) {
    constexpr int kThreads = 8;
    // No vendor identifier, so every unguarded lookup would make its own random id.
    std::vector<std::unique_ptr<DeviceInfoManager>> managers;
    for (int i = 0; i < kThreads; ++i)
        managers.push_back(std::make_unique<DeviceInfoManager>(vendor(std::nullopt)));
    // One manager shared by eight threads, alongside eight managers used by one thread each,
    // covers races both within one instance and across instances.
    DeviceInfoManager sharedManager(vendor(std::nullopt));

    // The own-manager threads fill the first kThreads slots and the shared-manager threads fill
    // the rest; the indexes never overlap, so the vector needs no lock.
    std::vector<std::string> ids(2 * kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { ids[i] = managers[i]->getDeviceId(); });
        threads.emplace_back([&, i] { ids[kThreads + i] = sharedManager.getDeviceId(); });
    }
    for (auto& thread : threads)
        thread.join();

    // All 16 answers must collapse to one value, which must also be the one in the keychain and
    // the settings.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(KeychainHelper::getValueForKey("QURO_DEVICE_UUID", false), ids.front());
    EXPECT_EQ(storedLegacyId(), ids.front());
}

TEST_F(DeviceInfoManagerTest, NameVersionAndMachineName) {
    DeviceInfoManager manager;
    EXPECT_EQ(manager.getAppName(), "Quro for iOS");
    EXPECT_EQ(manager.getAppVersion(), std::string(platform::kAppVersion));
    EXPECT_EQ(manager.getDeviceName(), std::string(g_get_host_name()));
    // The capture began with the fixture, so this also shows that building the manager and reading
    // the app name add no log lines.
    EXPECT_EQ(capture_.sink().messages(),
              (std::vector<std::string>{"Version " + std::string(platform::kAppVersion),
                                        "Running on " + std::string(g_get_host_name())}));
}

} // namespace
} // namespace quro
