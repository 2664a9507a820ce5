// The process-wide owner of the API clients: one client per known server, handed out by server id
// or by most recent use, with a bandwidth estimate that follows the network.
#pragma once

#include "QuroKitModel/DeviceInfo.h"
#include "QuroKitModel/ServerInfo.h"
#include "connection/ApiClient.h"
#include "connection/DeviceInfoManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class NativeCredentialsManager;

/// Orders `clients` in place, newest `ApiClient::dateLastAccessed` first; a stable sort, so clients
/// with equal dates (all undated ones among them) keep their order.
void sortApiClientsByLastAccess(std::vector<std::shared_ptr<ApiClient>>& clients);

/// The same on a list handed over by value: answers the sorted list.
std::vector<std::shared_ptr<ApiClient>> sortApiClientsByLastAccess(std::vector<std::shared_ptr<ApiClient>>&& clients);

/// Every member may be called from any thread: the client table and the reachability fields are
/// guarded by one lock, which is never held while a client is made or changed, nor while the
/// credentials manager or an observer runs.
///
/// Clients are made by the manager's client factory: by default an `ApiClientEx` on
/// `OfflineDataController::shared()`.
///
/// Notifications: after each `updateServers`, "apiClientsDidChange" is posted on the main queue,
/// its object the list of all clients (`std::vector<std::shared_ptr<ApiClient>>`) as it is when
/// the post runs. The manager observes `platform::kReachabilityChangedNotification` on its center
/// and runs `reachabilityChanged` on the posting thread for each whose object is a
/// `std::shared_ptr<platform::Reachability>`.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    static constexpr std::string_view apiClientsDidChange = "apiClientsDidChange";
    static constexpr double initialMaxBandwidth = 1500000.0;
    /// Where the estimate stops when the monitor knows no limit: the largest double that still
    /// converts to a signed 64-bit number of bits per second, so the estimate is never infinite.
    static constexpr double unboundedMaxBandwidth = 9223372036854774784.0;

    using ApiClientFactory = std::function<std::shared_ptr<ApiClient>(ServerInfo serverInfo, DeviceInfo deviceInfo)>;

    struct Options {
        /// Empty: an `ApiClientEx` on the shared offline store.
        ApiClientFactory makeApiClient;
        /// Null: the default center. Must outlive the manager and its queued posts.
        platform::NotificationCenter* center = nullptr;
    };

    /// The one manager of the process, made on first use and never destroyed. Making it reads the
    /// stored credentials (after deleting them on the first run after installation) and makes
    /// their servers' clients.
    static ConnectionManager& sharedInstance();

    /// A manager of its own, started as the shared one is; for tests and tools. It stops observing
    /// reachability when destroyed.
    static std::shared_ptr<ConnectionManager> make(Options options);
    static std::shared_ptr<ConnectionManager> make();

    virtual ~ConnectionManager() = default;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    /// Made on first use, bound to this manager, and kept.
    virtual std::shared_ptr<NativeCredentialsManager> credentialsManager();
    virtual void setCredentialsManager(std::shared_ptr<NativeCredentialsManager> credentialsManager);

    /// The bandwidth estimate in bits per second: `initialMaxBandwidth` until the first
    /// reachability change, then 0.7 of the monitor's nominal downlink, at most
    /// `unboundedMaxBandwidth`.
    virtual double maxBandwidth() const;

    /// Every client, one per server ever applied, in server-id order.
    virtual std::vector<std::shared_ptr<ApiClient>> allApiClients() const;
    /// The client of `serverId`, or null.
    virtual std::shared_ptr<ApiClient> apiClient(const std::string& serverId) const;
    /// The client whose server was accessed most recently, or null when there is none.
    virtual std::shared_ptr<ApiClient> primaryApiClient() const;

    /// For each record in order: a known server's client takes the record's token (none clears it:
    /// a signed-out server drops its token at once) and the record, and keeps its address while
    /// the record holds it (see ApiClient::updateServerInfo); an
    /// unknown server gets a new client. Servers missing from the list keep their clients and
    /// tokens. A new client starts finding its address at once (`ApiClient::tryReconnect`). Then
    /// posts "apiClientsDidChange" on the main queue, also for an empty list.
    virtual void updateServers(const std::vector<ServerInfo>& servers);

    /// Updates the estimate from the monitor's downlink; when its status differs from the last one
    /// seen (the first call always does), forgets every client's address and has each race its
    /// addresses again at once, so that the next request finds the new one.
    virtual void reachabilityChanged(const platform::Reachability& reachability);

    /// The status seen last, -1 before the first reachability change.
    int lastNetworkStatus() const;

protected:
    explicit ConnectionManager(Options options);

private:
    void start();
    /// Applies `server` to its existing client; false when it has none.
    bool refreshClient(const ServerInfo& server);
    /// Starts the address race of a client that has no address.
    static void findAddress(ApiClient& client);
    DeviceInfo makeDeviceInfo();

    const ApiClientFactory makeApiClient_;
    platform::NotificationCenter& center_;

    std::mutex credentialsMutex_;
    std::shared_ptr<NativeCredentialsManager> credentialsManager_;

    std::mutex deviceInfoMutex_;
    DeviceInfoManager deviceInfoManager_;

    mutable std::mutex mutex_;
    double maxBandwidth_ = initialMaxBandwidth;
    std::map<std::string, std::shared_ptr<ApiClient>> apiClients_;
    int lastNetworkStatus_ = -1;

    platform::ObserverToken reachabilityObserver_;
};

} // namespace quro
