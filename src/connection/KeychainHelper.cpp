/*
 * Stores and reads text values as keychain items through the shared platform keychain, one item
 * per key. Every operation starts from the query built by itemQuery, so account, generic attribute
 * and access group always agree. Reads narrow that query's synchronizable state to the one asked
 * for. Adds try an insert first and fall back to updating the matching items. Failures end in a
 * log line with the numeric status and never reach the caller.
 */
#include "connection/KeychainHelper.h"

#include "connection/QuroKitUtils.h"
#include "platform/AppIdentity.h"
#include "platform/Keychain.h"
#include "platform/Log.h"

namespace quro {

namespace {

using platform::Keychain;
using platform::KeychainStatus;

constexpr std::string_view kCategory = "KeychainHelper";

/// The query of every operation on one key: either synchronizable state, our access group.
platform::KeychainQuery itemQuery(std::string_view key) {
    return {
        .account = std::string(key),
        .generic = std::string(key),
        .accessGroup = std::string(QuroKitConstants::appGroupIdentifier),
        .synchronizable = platform::KeychainSynchronizable::any,
    };
}

// None leaves the accessibility unset. An add then uses the platform default, and an update passes
// none on, so the stored accessibility is not touched.
std::optional<platform::KeychainAccessibility> accessibilityFor(bool accessibleInBackground) {
    if (!accessibleInBackground)
        return std::nullopt;
    return platform::KeychainAccessibility::afterFirstUnlock;
}

} // namespace

void KeychainHelper::addOrUpdateWithKey(std::string_view key, std::string_view withValue,
                                        bool accessibleInBackground, bool synchronizable) {
    const auto keychain = Keychain::shared();
    const auto query = itemQuery(key);
    const auto accessible = accessibilityFor(accessibleInBackground);

    platform::KeychainItem item{
        .account = query.account,
        .generic = query.generic,
        .accessGroup = query.accessGroup,
        .synchronizable = synchronizable,
        .accessible = accessible.value_or(platform::KeychainAccessibility::platformDefault),
        .value = std::string(withValue),
    };
    // The update runs only when the add reports a duplicate. It uses the broad query (either
    // synchronizable state) and carries the new value and the optional accessibility.
    int status = keychain->add(item);
    if (status == KeychainStatus::duplicateItem)
        status = keychain->update(query, {.value = std::string(withValue), .accessible = accessible});
    // The status here is that of whichever step ran last, so a failed update after a duplicate is
    // logged as well.
    if (status != KeychainStatus::success)
        log("ERROR: Unable to addOrUpdate key. Status: " + std::to_string(status), kCategory);
}

std::optional<std::string> KeychainHelper::getValueForKey(std::string_view key, bool synchronizable) {
    auto query = itemQuery(key);
    // Replaces the query's "any" with the asked state, so a read returns only an item of that
    // state.
    query.synchronizable =
        synchronizable ? platform::KeychainSynchronizable::yes : platform::KeychainSynchronizable::no;
    auto match = Keychain::shared()->copyMatchingOne(query);
    // A missing item is an ordinary answer and is not logged.
    if (match.status == KeychainStatus::itemNotFound)
        return std::nullopt;
    if (match.status != KeychainStatus::success) {
        log("ERROR: Unable to retrieve value for key. Status: " + std::to_string(match.status), kCategory);
        return std::nullopt;
    }
    // A success without an item, or with bytes that are not UTF-8, is refused, so callers only
    // ever receive text.
    if (!match.item || !isUTF8Text(match.item->value)) {
        log("ERROR: Invalid data returned for key.", kCategory);
        return std::nullopt;
    }
    return std::move(match.item->value);
}

void KeychainHelper::deleteValue(std::string_view key) {
    const int status = Keychain::shared()->deleteMatching(itemQuery(key));
    // Deleting a key that was never stored counts as done.
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound)
        log("ERROR: deleting value for key. Status: " + std::to_string(status), kCategory);
}

void KeychainHelper::deleteAll() {
    if (Keychain::shared()->deleteAllGenericPasswords() != KeychainStatus::success)
        log("ERROR: deleting all", kCategory);
}

} // namespace quro
