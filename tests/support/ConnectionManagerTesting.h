// A connection manager under test: a fresh data root and keychain, a private notification center
// and a record of every "apiClientsDidChange" post.
#pragma once

#include "connection/ConnectionManager.h"
#include "connection/FirstRun.h"
#include "connection/KeychainHelper.h"
#include "connection/NativeCredentialsManager.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quro::testing {

/// A server record with only the fields a test cares about.
inline ServerInfo serverInfo(std::string id, std::optional<std::string> token = std::nullopt, std::string name = "Server") {
    ServerInfo info;
    info.Id = std::move(id);
    info.Name = std::move(name);
    info.AccessToken = std::move(token);
    return info;
}

/// One server of a credentials text; `extra` adds or overrides keys.
inline nlohmann::json serverJson(const std::string& id, std::optional<std::string> token = std::nullopt,
                                 nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json server = {{"Id", id}, {"Name", "Server " + id}};
    if (token)
        server["AccessToken"] = *token;
    server.update(extra);
    return server;
}

/// A credentials text as the page writes it.
inline std::string credentialsText(const std::vector<nlohmann::json>& servers) {
    return nlohmann::json{{"Servers", servers}, {"ConnectAccessToken", "connect-secret"}, {"ConnectUserId", "connect-user"}}
        .dump();
}

inline std::vector<std::string> idsOf(const std::vector<std::shared_ptr<ApiClient>>& clients) {
    std::vector<std::string> ids;
    for (const auto& client : clients)
        ids.push_back(client->serverId());
    return ids;
}

/// What one "apiClientsDidChange" post carried.
struct ClientsDidChange {
    bool onMainThread = false;
    std::vector<std::shared_ptr<ApiClient>> clients;
};

class ConnectionManagerTesting : public ::testing::Test {
protected:
    /// A launch after the first one unless `firstRun`: the first-run flag is used up here.
    explicit ConnectionManagerTesting(bool firstRun = false) {
        useKeychain(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
        if (!firstRun)
            isFirstRun();
    }
    ~ConnectionManagerTesting() override {
        platform::MainQueue::drain();
        platform::Keychain::setShared(nullptr);
    }

    void useKeychain(std::shared_ptr<platform::Keychain> keychain) { platform::Keychain::setShared(std::move(keychain)); }

    std::shared_ptr<ConnectionManager> makeManager(ConnectionManager::ApiClientFactory factory = {}) {
        return ConnectionManager::make({.makeApiClient = std::move(factory), .center = &center});
    }

    static std::optional<std::string> storedCredentials() {
        return KeychainHelper::getValueForKey(NativeCredentialsManager::credentialsKey);
    }
    static void storeCredentials(const std::string& text) {
        KeychainHelper::addOrUpdateWithKey(NativeCredentialsManager::credentialsKey, text, true);
    }

    /// The posts seen so far, after running what the main queue holds.
    const std::vector<ClientsDidChange>& drainedPosts() {
        EXPECT_TRUE(platform::MainQueue::drain());
        return posts;
    }

    TestDataRoot dataRoot;
    platform::ScopedLogCapture logs;
    platform::NotificationCenter center;
    std::vector<ClientsDidChange> posts;
    platform::ObserverToken postsToken = center.observe(std::string(ConnectionManager::apiClientsDidChange),
                                                        [this](const platform::Notification& notification) {
                                                            const auto* clients =
                                                                std::any_cast<std::vector<std::shared_ptr<ApiClient>>>(
                                                                    &notification.object);
                                                            posts.push_back({platform::MainQueue::isMainThread(),
                                                                             clients ? *clients
                                                                                     : std::vector<std::shared_ptr<ApiClient>>{}});
                                                        });
};

} // namespace quro::testing
