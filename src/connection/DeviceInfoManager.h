// What the application tells servers about itself and the machine it runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quro {

/// The application's version and name, the machine's name and the device id, which stays the same
/// across runs and reinstallations because it is kept in the keychain, which outlives the
/// application's files.
///
/// Each user (connection manager, web-view host, camera upload) holds its own instance; every
/// instance reads the keychain once and then keeps the id. All instances answer the same id: the
/// first lookup-and-store of any instance runs under one process-wide lock, so concurrent first
/// calls cannot make two ids.
class DeviceInfoManager {
public:
    /// This application's identifier on this machine; none when the machine has none.
    using VendorIdentifierSource = std::function<std::optional<std::string>()>;

    /// `vendorIdentifier` is platform::vendorIdentifier of the data folder unless a test replaces
    /// it: the account's own for the default folder, one of its own for every other folder.
    explicit DeviceInfoManager(VendorIdentifierSource vendorIdentifier = {});

    /// The build's version text; logs "Version <version>".
    std::string getAppVersion() const;

    /// The host name; logs "Running on <name>".
    std::string getDeviceName() const;

    /// "Quro for iOS": the fixed name servers know this client by.
    std::string getAppName() const;

    /// The device id, looked up in this order: the id this instance already read; the keychain
    /// item "QURO_DEVICE_UUID" (not synchronizable); otherwise `getDeviceId_Legacy`, which is then
    /// written to the keychain (readable in the background, not synchronizable). A failed keychain
    /// write is logged by the keychain layer only; the id is still answered, and the next
    /// instance finds it again through "CDVUUID". Logs "DeviceId <id>" when first read.
    std::string getDeviceId();

    /// The id of the earlier scheme: the text under "CDVUUID" in the standard settings, as it was
    /// stored; otherwise the vendor identifier, or else a new random upper-case UUID, which is then
    /// stored under "CDVUUID". That entry is never removed.
    std::string getDeviceId_Legacy();

private:
    std::string legacyIdHoldingLock();

    VendorIdentifierSource vendorIdentifier_;
    std::optional<std::string> deviceId_;
};

} // namespace quro
