// The page's view of the receivers on the network: a mirror of discovery's ordered list, kept in
// step with its insertions, moves and removals, and turned into JSON for the page.
//
// Receiver JSON: {"id", "name", "ipAddress", "servicePort"}, filled in that order up to the first
// value the receiver lacks. Receiver texts come from the network, so every script is written
// through the JS-literal helper (compact).
//
// Threads: discovery reports and page requests arrive on the main thread; the mirror has its own
// lock anyway, held by every read and change, the page's list included.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/CastDiscoveryManager.h"
#include "platform/Json.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class DeviceDiscoveryManager : public platform::CastDiscoveryManagerListener,
                               public std::enable_shared_from_this<DeviceDiscoveryManager> {
public:
    using Device = std::shared_ptr<const platform::CastDevice>;

    /// Registers with `discoveryManager` at once; starts with an empty mirror. `page` is held weakly.
    static std::shared_ptr<DeviceDiscoveryManager> make(std::shared_ptr<platform::CastDiscoveryManager> discoveryManager,
                                                        std::weak_ptr<WebViewMessageDelegate> page);

    /// Discovery's receiver of that id, or null.
    Device deviceFromUniqueID(const std::string& uniqueId) const;
    /// Empties the mirror and copies discovery's list in order.
    void refreshDeviceList();
    /// "Chromecast.getTargetsResponse(<list>)"; nothing when the list cannot be written.
    void sendDeviceListToJs();

    static json::Value deviceToJsonDict(const platform::CastDevice& device);
    /// The receiver as a script expression; none when it cannot be written.
    static std::optional<std::string> serializeDevice(const platform::CastDevice& device);
    /// The receivers as a script expression (an array); none when it cannot be written.
    std::optional<std::string> serializeDeviceList(const std::vector<Device>& devices) const;

    /// A copy of the mirror.
    std::vector<Device> devices() const;

    void didStartDiscoveryForDeviceCategory(const std::string& category) override;
    void didInsertDevice(const Device& device, std::size_t index) override;
    void didUpdateDevice(const Device& device, std::size_t index, std::size_t newIndex) override;
    void didRemoveDevice(const Device& device, std::size_t index) override;

private:
    DeviceDiscoveryManager(std::shared_ptr<platform::CastDiscoveryManager> discoveryManager,
                           std::weak_ptr<WebViewMessageDelegate> page);
    void respond(const std::string& script) const;

    std::shared_ptr<platform::CastDiscoveryManager> discoveryManager_;
    std::weak_ptr<WebViewMessageDelegate> page_;
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
};

} // namespace quro
