/*
 * Keeps the signed-in servers' credentials as JSON text in one keychain item and pushes their
 * server list to the connection manager. New text comes through updateCredentials, which decodes
 * it and checks it with keepTokensAtTheirAddresses before storing and applying it. At start, the
 * constructor either clears the item on a first run or replays the stored text through
 * updateConnectionManager. Every decode reads dates as milliseconds since 1970. The connection
 * manager is held weakly, so applying after it is gone does nothing.
 */
#include "connection/NativeCredentialsManager.h"

#include "connection/ConnectionManager.h"
#include "connection/FirstRun.h"
#include "connection/KeychainHelper.h"
#include "platform/Log.h"

#include <algorithm>

namespace quro {

namespace {

constexpr std::string_view kCategory = "NativeCredentialsManager";

// Collects the non-empty addresses in the order local, manual, remote; unset or empty fields are
// skipped, so a server without any yields an empty list.
std::vector<std::string> addressesOf(const ServerInfo& server) {
    std::vector<std::string> addresses;
    for (const auto* field : {&server.LocalAddress, &server.ManualAddress, &server.RemoteAddress})
        if (*field && !(*field)->empty())
            addresses.push_back(**field);
    return addresses;
}

} // namespace

bool keepTokensAtTheirAddresses(NativeCredentials& incoming, const std::optional<NativeCredentials>& held) {
    if (!held)
        return false;
    bool changed = false;
    for (ServerInfo& server : incoming.Servers) {
        // A server without a token has nothing to guard and is taken as sent.
        if (!server.AccessToken || server.AccessToken->empty())
            continue;
        // A held entry matches only with the same Id and the same token, so a new token (a fresh
        // sign-in) is accepted with whatever addresses it brings.
        const auto known = std::find_if(held->Servers.begin(), held->Servers.end(), [&](const ServerInfo& candidate) {
            return candidate.Id == server.Id && candidate.AccessToken == server.AccessToken;
        });
        if (known == held->Servers.end())
            continue;
        const auto heldAddresses = addressesOf(*known);
        const auto newAddresses = addressesOf(server);
        // Any incoming address the held record lacks counts as a move. For example, held {A} with
        // incoming {A, B} moves because of B, while incoming {A} or no addresses at all does not.
        const bool moves = std::any_of(newAddresses.begin(), newAddresses.end(), [&](const std::string& address) {
            return std::find(heldAddresses.begin(), heldAddresses.end(), address) == heldAddresses.end();
        });
        if (!moves)
            continue;
        // All three fields are copied back, including ones the held record left unset, so the
        // incoming server keeps none of its own addresses.
        server.LocalAddress = known->LocalAddress;
        server.ManualAddress = known->ManualAddress;
        server.RemoteAddress = known->RemoteAddress;
        changed = true;
    }
    return changed;
}

NativeCredentialsManager::NativeCredentialsManager(std::weak_ptr<ConnectionManager> connectionManager)
    : connectionManager_(std::move(connectionManager)) {
    // The early return means nothing is loaded or applied on a first run.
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
    auto decoded = decodeLoggingFailure(credentials);
    if (!decoded)
        return;
    // The caller's text is stored byte for byte unless the guard rewrote addresses. Only then is
    // it re-encoded, with the same millisecond date rule used for decoding.
    std::string kept = credentials;
    // this->credentials() reads the stored item, not the parameter of the same name, so the guard
    // compares against what is already kept.
    if (keepTokensAtTheirAddresses(*decoded, this->credentials())) {
        log("A server's token stays with the addresses it was signed in at; another address signs in anew", kCategory);
        json::EncodingOptions options;
        options.dateStrategy = json::DateStrategy::millisecondsSince1970;
        try {
            kept = json::encode(*decoded, options);
        } catch (const std::exception&) {
            // When re-encoding fails, nothing is stored or applied.
            return;
        }
    }
    // The item is written before the servers are applied, and both come from the same decoded,
    // possibly corrected, record.
    KeychainHelper::addOrUpdateWithKey(credentialsKey, kept, true, false);
    apply(*decoded);
}

void NativeCredentialsManager::updateConnectionManager(const std::string& credentials) {
    log("start updateConnectionManager", kCategory);
    const auto decoded = decodeLoggingFailure(credentials);
    if (!decoded) {
        // Compares the stored text with the failing one before deleting. A good stored text
        // differs from a broken text passed in by another caller, so it stays.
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
    // lock fails once the connection manager is destroyed, and then nothing is applied.
    if (auto manager = connectionManager_.lock())
        manager->updateServers(credentials.Servers);
}

} // namespace quro
