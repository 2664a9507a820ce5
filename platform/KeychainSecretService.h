// The keychain backend on the desktop's Secret Service (libsecret).
#pragma once

#include "platform/Keychain.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quro::platform {

/// The data folder whose items a keychain holds. One account's Secret Service is shared by all
/// its data folders, while each folder keeps its own first-run flag and servers: an item belongs
/// to the folder that wrote it.
struct KeychainDataFolder {
    /// The folder's absolute path, as the "dataFolder" attribute of every item written.
    std::string path;
    /// The default data folder also owns the items written before items named their folder.
    bool ownsUnmarkedItems = false;

    /// The folder of DataRoot::path(), the default one when it is DataRoot::defaultPath().
    static KeychainDataFolder current();
};

/// Items are stored in the default collection under their own schema, with the attributes
/// "account", "generic", "accessGroup", "synchronizable", "accessible" and "dataFolder", a
/// binary secret and the label "Quro: <account>". Every operation sees only the items of its
/// data folder. Locked items are unlocked through the service's own prompt.
class KeychainSecretService final : public Keychain {
public:
    static constexpr std::string_view kSchemaName = "org.quro.client.GenericPassword";

    /// The items of the current data folder (KeychainDataFolder::current()). Tests give each
    /// case its own schema name, so that their items never meet.
    explicit KeychainSecretService(std::string schemaName = std::string(kSchemaName));
    KeychainSecretService(KeychainDataFolder folder, std::string schemaName);
    ~KeychainSecretService() override;

    /// True when the session bus answers and "org.freedesktop.secrets" is owned or activatable
    /// there. Never starts a bus, never calls libsecret, and gives up after `timeout`, so that a
    /// machine without a bus or a Secret Service cannot make the caller hang.
    static bool answers(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    int add(const KeychainItem& item) override;
    int update(const KeychainQuery& query, const KeychainChanges& changes) override;
    KeychainMatch copyMatchingOne(const KeychainQuery& query) override;
    int deleteMatching(const KeychainQuery& query) override;
    int deleteAllGenericPasswords() override;

private:
    struct Schema;
    std::unique_ptr<Schema> schema_;
    KeychainDataFolder folder_;
    std::mutex mutex_;
};

} // namespace quro::platform
