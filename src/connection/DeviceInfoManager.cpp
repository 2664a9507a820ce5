#include "connection/DeviceInfoManager.h"

#include "connection/KeychainHelper.h"
#include "platform/AppIdentity.h"
#include "platform/KeychainSecretService.h"
#include "platform/Log.h"
#include "platform/MachineIdentity.h"
#include "platform/SettingsStore.h"

#include <glib.h>

#include <mutex>
#include <unistd.h>

namespace quro {

namespace {

constexpr const char* kKeychainKey = "QURO_DEVICE_UUID";
constexpr const char* kLegacySettingsKey = "CDVUUID";

// One lock for every instance: the id belongs to the installation, not to an instance.
std::mutex& deviceIdMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> vendorIdentifierOfDataFolder() {
    // Each data folder is a device of its own to the servers: two folders presenting one id would
    // each download the other's sync jobs. The default folder keeps the id it always had.
    const auto folder = platform::KeychainDataFolder::current();
    if (folder.ownsUnmarkedItems)
        return platform::vendorIdentifier();
    return platform::vendorIdentifier(::getuid(), folder.path);
}

} // namespace

DeviceInfoManager::DeviceInfoManager(VendorIdentifierSource vendorIdentifier)
    : vendorIdentifier_(vendorIdentifier ? std::move(vendorIdentifier) : VendorIdentifierSource(vendorIdentifierOfDataFolder)) {}

std::string DeviceInfoManager::getAppVersion() const {
    std::string version(platform::kAppVersion);
    consoleLog("Version " + version);
    return version;
}

std::string DeviceInfoManager::getDeviceName() const {
    std::string name = g_get_host_name();
    consoleLog("Running on " + name);
    return name;
}

std::string DeviceInfoManager::getAppName() const { return "Quro for iOS"; }

std::string DeviceInfoManager::getDeviceId() {
    std::lock_guard lock(deviceIdMutex());
    if (deviceId_)
        return *deviceId_;
    auto id = KeychainHelper::getValueForKey(kKeychainKey, false);
    if (!id) {
        id = legacyIdHoldingLock();
        KeychainHelper::addOrUpdateWithKey(kKeychainKey, *id, true, false);
    }
    deviceId_ = id;
    consoleLog("DeviceId " + *id);
    return *id;
}

std::string DeviceInfoManager::getDeviceId_Legacy() {
    std::lock_guard lock(deviceIdMutex());
    return legacyIdHoldingLock();
}

std::string DeviceInfoManager::legacyIdHoldingLock() {
    auto& settings = platform::SettingsStore::standard();
    if (auto stored = settings.string(kLegacySettingsKey))
        return *stored;
    auto id = vendorIdentifier_();
    if (!id)
        id = platform::makeUuidString();
    settings.set(kLegacySettingsKey, *id);
    return *id;
}

} // namespace quro
