#include "connection/NativeCredentialsManager.h"

#include "connection/ConnectionManager.h"
#include "connection/FirstRun.h"
#include "connection/KeychainHelper.h"
#include "platform/Log.h"

namespace quro {

namespace {

constexpr std::string_view kCategory = "NativeCredentialsManager";

} // namespace

NativeCredentialsManager::NativeCredentialsManager(std::weak_ptr<ConnectionManager> connectionManager)
    : connectionManager_(std::move(connectionManager)) {
    if (isFirstRun()) {
        KeychainHelper::deleteValue(credentialsKey);
        return;
    }
    loadCredentials();
}

json::DecodingOptions NativeCredentialsManager::decodingOptions() {
    json::DecodingOptions options;
    options.dateStrategy = json::DateStrategy::millisecondsSince1970;
    return options;
}

void NativeCredentialsManager::loadCredentials() {
    if (auto stored = KeychainHelper::getValueForKey(credentialsKey))
        updateConnectionManager(*stored);
}

std::optional<NativeCredentials> NativeCredentialsManager::credentials() {
    const auto stored = KeychainHelper::getValueForKey(credentialsKey);
    if (!stored)
        return std::nullopt;
    try {
        return json::decode<NativeCredentials>(*stored, decodingOptions());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void NativeCredentialsManager::updateCredentials(const std::string& credentials) {
    log("Updating credentials", kCategory);
    log("start updateConnectionManager", kCategory);
    const auto decoded = decodeLoggingFailure(credentials);
    if (!decoded)
        return;
    KeychainHelper::addOrUpdateWithKey(credentialsKey, credentials, true, false);
    apply(*decoded);
}

void NativeCredentialsManager::updateConnectionManager(const std::string& credentials) {
    log("start updateConnectionManager", kCategory);
    const auto decoded = decodeLoggingFailure(credentials);
    if (!decoded) {
        if (KeychainHelper::getValueForKey(credentialsKey) == credentials)
            KeychainHelper::deleteValue(credentialsKey);
        return;
    }
    apply(*decoded);
}

std::optional<NativeCredentials> NativeCredentialsManager::decodeLoggingFailure(const std::string& credentials) const {
    try {
        return json::decode<NativeCredentials>(credentials, decodingOptions());
    } catch (const std::exception& error) {
        log(std::string("updateConnectionManager: Error deserializing native credentials\n ") + error.what(), kCategory);
        return std::nullopt;
    }
}

void NativeCredentialsManager::apply(const NativeCredentials& credentials) const {
    if (auto manager = connectionManager_.lock())
        manager->updateServers(credentials.Servers);
}

} // namespace quro
