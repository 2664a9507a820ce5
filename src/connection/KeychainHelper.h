// Text values kept as generic-password keychain items, keyed by name, in the app group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// Each key is one item of `platform::Keychain::shared()`, with the key as account and generic
/// attribute and `QuroKitConstants::appGroupIdentifier` as access group; the value is stored as
/// its UTF-8 bytes. Callable from any thread.
///
/// No operation reports a failure to its caller: failures are logged (category "KeychainHelper")
/// and a failed read answers none. A read of a missing key and a delete of a missing key are silent.
/// Values never appear in the log.
class KeychainHelper {
public:
    /// Adds an item of the asked synchronizable state. When one of that state exists already, the
    /// value of every item of the key, of either state, is replaced instead; the synchronizable
    /// state of existing items never changes. `accessibleInBackground` makes the item readable
    /// after the first unlock; on a replacement it changes the accessibility only when set.
    static void addOrUpdateWithKey(std::string_view key, std::string_view withValue,
                                   bool accessibleInBackground = false, bool synchronizable = false);

    /// The value of the item of the asked synchronizable state, or none; stored bytes that are
    /// not UTF-8 read as none (logged as invalid data).
    static std::optional<std::string> getValueForKey(std::string_view key, bool synchronizable = false);

    /// Removes the item whatever its synchronizable state.
    static void deleteValue(std::string_view key);

    /// Removes every non-synchronizable item; logs "ERROR: deleting all" on any non-zero status,
    /// including when there was nothing to delete.
    static void deleteAll();
};

} // namespace quro
