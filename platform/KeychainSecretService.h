// The keychain backend on the desktop's Secret Service (libsecret).
#pragma once

#include "platform/Keychain.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quro::platform {

/// Items are stored in the default collection under their own schema, with the attributes
/// "account", "generic", "accessGroup", "synchronizable" and "accessible", a binary secret and
/// the label "Quro: <account>". Locked items are unlocked through the service's own prompt.
class KeychainSecretService final : public Keychain {
public:
    static constexpr std::string_view kSchemaName = "org.quro.client.GenericPassword";

    /// Tests give each case its own schema name, so that their items never meet.
    explicit KeychainSecretService(std::string schemaName = std::string(kSchemaName));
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
    std::mutex mutex_;
};

} // namespace quro::platform
