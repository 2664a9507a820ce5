// The keychain: generic-password items kept by the desktop's Secret Service, or in a private file
// where no Secret Service answers.
//
// An item holds raw value bytes and five attributes. Items are found by queries that compare
// attributes byte for byte. Every operation answers a status: 0 on success, otherwise one of the
// negative numbers of `KeychainStatus`, the same numbers on every backend. No operation throws.
//
// Uniqueness: two items never share account, access group and synchronizable state; `add`
// refuses such a second item with `KeychainStatus::duplicateItem`. The generic attribute and the
// accessibility play no part in it.
//
// Threads: every backend accepts calls from any thread; each call is atomic with respect to the
// others on the same backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

/// Statuses answered by keychain operations.
struct KeychainStatus {
    static constexpr int success = 0;
    static constexpr int duplicateItem = -25299;
    static constexpr int itemNotFound = -25300;
    /// No keychain service could be reached, or it failed.
    static constexpr int notAvailable = -25291;
    /// The items are locked and could not be unlocked without the user.
    static constexpr int interactionNotAllowed = -25308;
    static constexpr int userCanceled = -128;
    /// An attribute is not valid UTF-8 text (or holds a NUL byte).
    static constexpr int param = -50;
    /// The backing file could not be read or written.
    static constexpr int io = -36;
    /// The backing file exists but is not a keychain file; it is left as it is.
    static constexpr int decode = -26275;
};

/// When the item may be read. Only recorded: on a desktop both read the same as soon as the
/// user's keyring is unlocked.
enum class KeychainAccessibility {
    platformDefault,
    afterFirstUnlock,
};

/// The synchronizable state a query asks for.
enum class KeychainSynchronizable {
    no,
    yes,
    any,
};

/// One generic-password item. Attributes are UTF-8 text; the value is any bytes.
struct KeychainItem {
    std::string account;
    std::string generic;
    std::string accessGroup;
    bool synchronizable = false;
    KeychainAccessibility accessible = KeychainAccessibility::platformDefault;
    std::string value;
};

/// Selects the items whose account, generic attribute and access group equal these, and whose
/// synchronizable state is the one asked for (either, for `any`).
struct KeychainQuery {
    std::string account;
    std::string generic;
    std::string accessGroup;
    KeychainSynchronizable synchronizable = KeychainSynchronizable::any;

    bool matches(const KeychainItem& item) const {
        return item.account == account && item.generic == generic && item.accessGroup == accessGroup &&
               (synchronizable == KeychainSynchronizable::any ||
                item.synchronizable == (synchronizable == KeychainSynchronizable::yes));
    }
};

/// What `update` changes: always the value, the accessibility only when given.
struct KeychainChanges {
    std::string value;
    std::optional<KeychainAccessibility> accessible;
};

/// The answer of `copyMatchingOne`: `item` is set exactly when `status` is success.
struct KeychainMatch {
    int status = KeychainStatus::itemNotFound;
    std::optional<KeychainItem> item;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    /// Adds the item; `duplicateItem` when one with the same account, access group and
    /// synchronizable state exists (nothing changes then).
    virtual int add(const KeychainItem& item) = 0;

    /// Changes every matching item; `itemNotFound` when none matches.
    virtual int update(const KeychainQuery& query, const KeychainChanges& changes) = 0;

    /// The first matching item, with its value and attributes; `itemNotFound` when none matches.
    virtual KeychainMatch copyMatchingOne(const KeychainQuery& query) = 0;

    /// Removes every matching item; `itemNotFound` when none matches.
    virtual int deleteMatching(const KeychainQuery& query) = 0;

    /// Removes every non-synchronizable item of any account and access group;
    /// `itemNotFound` when there was none.
    virtual int deleteAllGenericPasswords() = 0;

    /// The keychain of the process. Chosen on first use: the Secret Service when one answers on
    /// the session bus, otherwise the file DATA/keychain.json. The choice is logged once
    /// (category "KeychainHelper").
    static std::shared_ptr<Keychain> shared();

    /// Replaces the keychain of the process (tests). nullptr forgets both the replacement and
    /// the earlier choice, so the next `shared()` chooses again.
    static void setShared(std::shared_ptr<Keychain> keychain);
};

/// Makes the choice that `shared()` makes on first use, and logs it.
std::shared_ptr<Keychain> makeDefaultKeychain();

/// True when `text` may be an attribute: valid UTF-8 without NUL bytes. Backends answer
/// `KeychainStatus::param` for an item or query with any other attribute.
bool isKeychainAttributeText(std::string_view text);

} // namespace quro::platform
