// The keychain backend in a private JSON file, for desktops without a Secret Service.
#pragma once

#include "platform/Keychain.h"

#include <filesystem>
#include <mutex>

namespace quro::platform {

/// Items live in one JSON file readable by its owner only (mode 0600, also while it is being
/// written), values base64-encoded. Every operation reads the file afresh and every change
/// replaces it whole, through a temporary file and a rename. A file that cannot be parsed is
/// never overwritten: operations answer `KeychainStatus::decode` until it is mended or removed.
class KeychainFile final : public Keychain {
public:
    explicit KeychainFile(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    int add(const KeychainItem& item) override;
    int update(const KeychainQuery& query, const KeychainChanges& changes) override;
    KeychainMatch copyMatchingOne(const KeychainQuery& query) override;
    int deleteMatching(const KeychainQuery& query) override;
    int deleteAllGenericPasswords() override;

private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

} // namespace quro::platform
