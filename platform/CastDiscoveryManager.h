// The receivers on the local network, in one ordered list, with the changes reported by index.
//
//     auto manager = std::make_shared<CastDiscoveryManager>(makeAvahiCastDiscoverySource());
//     manager->addListener(listener);          // insertions, updates with moves, removals
//     manager->startDiscovery();
//
// Order: by friendly name (ASCII letters compared without case), then by id; a receiver whose name
// changes moves, reported as an update at its old index moved to its new one. A listener sees
// every change after the list has taken it, so `deviceAtIndex` agrees with what it was told.
//
// Threads: main thread only; sources report there.
#pragma once

#include "platform/CastDevice.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quro::platform {

/// Where receivers come from: DNS-SD in the application, a fake in tests.
class CastDiscoverySource {
public:
    struct Events {
        std::function<void()> started;
        /// A receiver appeared or its record changed (same `uniqueId`).
        std::function<void(const CastDevice& device)> found;
        std::function<void(const std::string& uniqueId)> lost;
    };
    virtual ~CastDiscoverySource() = default;
    /// Begins reporting through `events`; called once.
    virtual void start(Events events) = 0;
};

/// Browses "_googlecast._tcp" through the Avahi daemon. Where no daemon answers it finds nothing
/// and says so once in the log.
std::unique_ptr<CastDiscoverySource> makeAvahiCastDiscoverySource();

class CastDiscoveryManagerListener {
public:
    virtual ~CastDiscoveryManagerListener() = default;
    virtual void didStartDiscoveryForDeviceCategory(const std::string& category) = 0;
    virtual void didInsertDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index) = 0;
    virtual void didUpdateDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index,
                                 std::size_t newIndex) = 0;
    virtual void didRemoveDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index) = 0;
};

class CastDiscoveryManager {
public:
    /// The category the application's receivers are browsed under.
    static constexpr const char* kDeviceCategory = "_googlecast._tcp";

    explicit CastDiscoveryManager(std::unique_ptr<CastDiscoverySource> source);

    /// Starts the source once; later calls do nothing.
    void startDiscovery();

    /// Listeners are held weakly and called in the order they were added.
    void addListener(std::weak_ptr<CastDiscoveryManagerListener> listener);

    std::size_t deviceCount() const { return devices_.size(); }
    /// Null outside the list.
    std::shared_ptr<const CastDevice> deviceAtIndex(std::size_t index) const;
    /// Null when no receiver has that id.
    std::shared_ptr<const CastDevice> deviceWithUniqueId(const std::string& uniqueId) const;

private:
    void found(const CastDevice& device);
    void lost(const std::string& uniqueId);
    std::size_t placeFor(const CastDevice& device) const;
    template <class Call> void tell(Call call);

    std::unique_ptr<CastDiscoverySource> source_;
    bool started_ = false;
    std::vector<std::shared_ptr<const CastDevice>> devices_;
    std::vector<std::weak_ptr<CastDiscoveryManagerListener>> listeners_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro::platform
