// Text values kept as generic-password keychain items, keyed by name, in the app group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// No operation reports a failure to its caller: failures are logged (category "KeychainHelper")
/// and a failed read answers none. A read of a missing key and a delete of a missing key are silent.
class KeychainHelper {
public:
    /// Adds the item, or replaces the value of an existing one (of either synchronizable state).
    /// `accessibleInBackground` makes the item readable after the first unlock; on an update it
    /// changes the accessibility only when set. The synchronizable state of an existing item stays.
    static void addOrUpdateWithKey(std::string_view key, std::string_view withValue,
                                   bool accessibleInBackground = false, bool synchronizable = false);

    /// The value of the item of the asked synchronizable state, or none.
    static std::optional<std::string> getValueForKey(std::string_view key, bool synchronizable = false);

    /// Removes the item whatever its synchronizable state.
    static void deleteValue(std::string_view key);

    /// Removes every non-synchronizable item; logs "ERROR: deleting all" on any non-zero status,
    /// including when there was nothing to delete.
    static void deleteAll();
};

} // namespace quro
