/*
 * Keeps a table from server id to API client, with clients made through a factory, and keeps it in
 * step with server records and network changes. updateServers refreshes or creates clients and
 * then posts the client list on the main queue. A reachability observer set up in start feeds
 * reachabilityChanged, which updates the bandwidth estimate and, when the status changes, restarts
 * each client's address search. Managers come only from make, so start runs once a shared_ptr owns
 * the manager.
 */
#include "connection/ConnectionManager.h"

#include "connection/ApiClientEx.h"
#include "connection/NativeCredentialsManager.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"

#include <algorithm>
#include <any>
#include <utility>

namespace quro {

namespace {

std::shared_ptr<ApiClient> makeDefaultApiClient(ServerInfo serverInfo, DeviceInfo deviceInfo) {
    return std::make_shared<ApiClientEx>(std::move(serverInfo), std::move(deviceInfo));
}

double boundedBandwidth(double estimate) {
    // The negated test also catches NaN, which fails every comparison; min caps an infinite
    // estimate.
    if (!(estimate >= 0))
        return 0;
    return std::min(estimate, ConnectionManager::unboundedMaxBandwidth);
}

} // namespace

void sortApiClientsByLastAccess(std::vector<std::shared_ptr<ApiClient>>& clients) {
    // Each date is read once, before sorting: another thread may change a client's date meanwhile,
    // and a comparison that changes its mind during a sort is undefined behaviour.
    std::vector<std::pair<platform::Date, std::shared_ptr<ApiClient>>> keyed;
    keyed.reserve(clients.size());
    // Clients are moved out here and moved back below, so the vector keeps its size throughout.
    for (auto& client : clients)
        keyed.emplace_back(client->dateLastAccessed(), std::move(client));
    // Greater-than puts the newest date first, and stable_sort keeps the original order among
    // equal dates.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t index = 0; index < keyed.size(); ++index)
        clients[index] = std::move(keyed[index].second);
}

std::vector<std::shared_ptr<ApiClient>> sortApiClientsByLastAccess(std::vector<std::shared_ptr<ApiClient>>&& clients) {
    sortApiClientsByLastAccess(clients);
    return std::move(clients);
}

ConnectionManager& ConnectionManager::sharedInstance() {
    // Never destroyed: clients and queued work may use it until the process ends.
    static const platform::NoDestructor<std::shared_ptr<ConnectionManager>> instance(make());
    return **instance;
}

std::shared_ptr<ConnectionManager> ConnectionManager::make() {
    return make(Options{});
}

std::shared_ptr<ConnectionManager> ConnectionManager::make(Options options) {
    // The constructor is protected, so make_shared cannot reach it. start runs afterwards because
    // weak_from_this stays empty until an owning shared_ptr exists.
    std::shared_ptr<ConnectionManager> manager(new ConnectionManager(std::move(options)));
    manager->start();
    return manager;
}

ConnectionManager::ConnectionManager(Options options)
    : makeApiClient_(options.makeApiClient ? std::move(options.makeApiClient) : ApiClientFactory(makeDefaultApiClient))
    , center_(options.center ? *options.center : platform::NotificationCenter::defaultCenter()) {}

void ConnectionManager::start() {
    // The credentials manager is made before the observer is registered, and it is bound through
    // weak_from_this, which the owning shared_ptr has already made valid.
    credentialsManager();
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    reachabilityObserver_ = center_.observe(std::string(platform::kReachabilityChangedNotification),
                                            [weak](const platform::Notification& notification) {
                                                const auto* monitor =
                                                    std::any_cast<std::shared_ptr<platform::Reachability>>(&notification.object);
                                                if (!monitor || !*monitor)
                                                    return;
                                                if (auto self = weak.lock())
                                                    self->reachabilityChanged(**monitor);
                                            });
}

std::shared_ptr<NativeCredentialsManager> ConnectionManager::credentialsManager() {
    std::lock_guard lock(credentialsMutex_);
    if (!credentialsManager_)
        credentialsManager_ = std::make_shared<NativeCredentialsManager>(weak_from_this());
    return credentialsManager_;
}

void ConnectionManager::setCredentialsManager(std::shared_ptr<NativeCredentialsManager> credentialsManager) {
    std::lock_guard lock(credentialsMutex_);
    credentialsManager_ = std::move(credentialsManager);
}

double ConnectionManager::maxBandwidth() const {
    std::lock_guard lock(mutex_);
    return maxBandwidth_;
}

std::vector<std::shared_ptr<ApiClient>> ConnectionManager::allApiClients() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ApiClient>> clients;
    clients.reserve(apiClients_.size());
    for (const auto& [id, client] : apiClients_)
        clients.push_back(client);
    return clients;
}

std::shared_ptr<ApiClient> ConnectionManager::apiClient(const std::string& serverId) const {
    std::lock_guard lock(mutex_);
    const auto found = apiClients_.find(serverId);
    return found == apiClients_.end() ? nullptr : found->second;
}

std::shared_ptr<ApiClient> ConnectionManager::primaryApiClient() const {
    auto clients = sortApiClientsByLastAccess(allApiClients());
    return clients.empty() ? nullptr : clients.front();
}

void ConnectionManager::updateServers(const std::vector<ServerInfo>& servers) {
    for (const ServerInfo& server : servers) {
        if (refreshClient(server))
            continue;
        // The client is made outside the lock, so another thread may insert the same id in the
        // meantime.
        auto client = makeApiClient_(server, makeDeviceInfo());
        std::unique_lock lock(mutex_);
        // emplace fails when the id is already present; the table's client stays in place and this
        // new one is dropped.
        if (apiClients_.emplace(server.Id, client).second) {
            lock.unlock();
            findAddress(*client);
            continue;
        }
        // Another thread made this server's client meanwhile: the record refreshes that one.
        lock.unlock();
        refreshClient(server);
    }
    // The lambda holds a shared pointer, so the manager outlives the queued post; the client list
    // is read only when the post runs.
    platform::MainQueue::async([self = shared_from_this()] {
        self->center_.post(platform::Notification(std::string(apiClientsDidChange), self->allApiClients()));
    });
}

bool ConnectionManager::refreshClient(const ServerInfo& server) {
    const auto client = apiClient(server.Id);
    if (!client)
        return false;
    // A record without a token clears the client's token, so a signed-out server stops sending its
    // old one.
    if (server.AccessToken)
        client->setAccessToken(*server.AccessToken);
    else
        client->clearAccessToken();
    client->updateServerInfo(server);
    // A record that no longer holds the chosen address (the server was added again elsewhere)
    // leaves the client without one: it searches at once, as a new client does.
    findAddress(*client);
    return true;
}

// A client that already has an address is left alone. The empty callback ignores both result and
// error, because the search runs only for its effect on the client's address.
void ConnectionManager::findAddress(ApiClient& client) {
    // Requests that build their address at once (playback reports, stream and picture addresses)
    // fail while a client has none, and only a race finds one: a client handed out without an
    // address would fail the first of them, as the first play after signing in did.
    if (!client.serverAddress())
        client.tryReconnect(nullptr, [](std::optional<std::string>, std::optional<MessageError>) {});
}

DeviceInfo ConnectionManager::makeDeviceInfo() {
    std::lock_guard lock(deviceInfoMutex_);
    return DeviceInfo(deviceInfoManager_.getDeviceId(), deviceInfoManager_.getDeviceName(),
                      deviceInfoManager_.getAppVersion(), deviceInfoManager_.getAppName());
}

void ConnectionManager::reachabilityChanged(const platform::Reachability& reachability) {
    // Example: a downlink of 10 gives 10 × 1000000 × 0.7 = 7000000 bits per second.
    const double estimate = boundedBandwidth(reachability.currentMaxDownlinkSpeed() * 1000000.0 * 0.7);
    const int status = reachability.currentReachabilityStatus();
    std::vector<std::shared_ptr<ApiClient>> clients;
    {
        std::lock_guard lock(mutex_);
        // The estimate is stored on every call, even when the status is unchanged and the method
        // returns early.
        maxBandwidth_ = estimate;
        if (status == lastNetworkStatus_)
            return;
        lastNetworkStatus_ = status;
        // The clients are copied out here, so their addresses are cleared and searched for after
        // the lock is released.
        for (const auto& [id, client] : apiClients_)
            clients.push_back(client);
    }
    for (const auto& client : clients) {
        client->clearServerAddress();
        findAddress(*client);
    }
}

int ConnectionManager::lastNetworkStatus() const {
    std::lock_guard lock(mutex_);
    return lastNetworkStatus_;
}

} // namespace quro
