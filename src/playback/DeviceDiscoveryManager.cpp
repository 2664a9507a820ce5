/*
 * Mirrors the cast discovery list for the page: discovery's insert, update and remove callbacks
 * edit the mirror at the indices they report, refreshDeviceList rebuilds it, and
 * sendDeviceListToJs writes it as one script. Every read or change of the mirror holds mutex_, and
 * scripts go to a weakly held page, dropped once it is gone.
 */
#include "playback/DeviceDiscoveryManager.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>

namespace quro {
namespace {
constexpr std::string_view kCategory = "DeviceDiscoveryManager";

// Clamps an index to the list's end so an insert past it appends: index 5 on 3 receivers becomes
// 3.
std::size_t bounded(std::size_t index, std::size_t size) { return std::min(index, size); }
} // namespace

std::shared_ptr<DeviceDiscoveryManager> DeviceDiscoveryManager::make(
    std::shared_ptr<platform::CastDiscoveryManager> discoveryManager, std::weak_ptr<WebViewMessageDelegate> page) {
    std::shared_ptr<DeviceDiscoveryManager> made(new DeviceDiscoveryManager(std::move(discoveryManager), std::move(page)));
    // Registered only once a shared_ptr exists; without a discovery manager nothing is registered
    // and a refresh only empties the mirror.
    if (made->discoveryManager_)
        made->discoveryManager_->addListener(made);
    return made;
}

DeviceDiscoveryManager::DeviceDiscoveryManager(std::shared_ptr<platform::CastDiscoveryManager> discoveryManager,
                                               std::weak_ptr<WebViewMessageDelegate> page)
    : discoveryManager_(std::move(discoveryManager))
    , page_(std::move(page)) {}

DeviceDiscoveryManager::Device DeviceDiscoveryManager::deviceFromUniqueID(const std::string& uniqueId) const {
    // Asks discovery, not the mirror, so a receiver can be found before the mirror lists it.
    return discoveryManager_ ? discoveryManager_->deviceWithUniqueId(uniqueId) : nullptr;
}

void DeviceDiscoveryManager::refreshDeviceList() {
    std::lock_guard lock(mutex_);
    devices_.clear();
    if (!discoveryManager_)
        return;
    // Null entries are skipped, so mirror positions can differ from discovery's indices
    // afterwards.
    for (std::size_t index = 0; index < discoveryManager_->deviceCount(); ++index)
        if (auto device = discoveryManager_->deviceAtIndex(index))
            devices_.push_back(std::move(device));
}

void DeviceDiscoveryManager::sendDeviceListToJs() {
    std::lock_guard lock(mutex_);
    // Serialized under the lock so the list cannot change midway; one receiver that cannot be
    // written drops the whole list.
    const auto list = serializeDeviceList(devices_);
    if (!list)
        return;
    log("Receivers for the page: " + *list, kCategory);
    respond(pageScript(pageEntry::chromecastTargets, {*list}));
}

json::Value DeviceDiscoveryManager::deviceToJsonDict(const platform::CastDevice& device) {
    json::Value object = json::Value::object();
    object["id"] = device.uniqueId;
    // Each member needs the one before: without a name only the id is written, and servicePort
    // only comes with an address.
    if (!device.friendlyName)
        return object;
    object["name"] = *device.friendlyName;
    if (!device.ipAddress)
        return object;
    object["ipAddress"] = *device.ipAddress;
    object["servicePort"] = device.servicePort;
    return object;
}

std::optional<std::string> DeviceDiscoveryManager::serializeDevice(const platform::CastDevice& device) {
    try {
        return jsJsonLiteral(deviceToJsonDict(device));
    } catch (const std::exception& error) {
        log(std::string("A receiver cannot be written for the page: ") + error.what(), kCategory);
        return std::nullopt;
    }
}

std::optional<std::string> DeviceDiscoveryManager::serializeDeviceList(const std::vector<Device>& devices) const {
    json::Value list = json::Value::array();
    for (const auto& device : devices)
        list.push_back(deviceToJsonDict(*device));
    try {
        return jsJsonLiteral(list);
    } catch (const std::exception& error) {
        log(std::string("The receiver list cannot be written for the page: ") + error.what(), kCategory);
        return std::nullopt;
    }
}

std::vector<DeviceDiscoveryManager::Device> DeviceDiscoveryManager::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void DeviceDiscoveryManager::didStartDiscoveryForDeviceCategory(const std::string& category) {
    log("Discovery started for " + category, kCategory);
}

void DeviceDiscoveryManager::didInsertDevice(const Device& device, std::size_t index) {
    std::lock_guard lock(mutex_);
    devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(bounded(index, devices_.size())), device);
}

void DeviceDiscoveryManager::didUpdateDevice(const Device& device, std::size_t index, std::size_t newIndex) {
    std::lock_guard lock(mutex_);
    // An old index out of range only inserts, so the mirror grows by one. The new index counts
    // after the erase: moving B from 1 to 2 in [A, B, C] gives [A, C], then [A, C, B].
    if (index < devices_.size())
        devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
    devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(bounded(newIndex, devices_.size())), device);
}

void DeviceDiscoveryManager::didRemoveDevice(const Device&, std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= devices_.size())
        return;
    // The page gets the mirror's entry at that index, not the device passed in, and hears of it
    // before the erase; one that cannot be written is erased silently.
    if (const auto json = serializeDevice(*devices_[index]))
        respond(pageScript(pageEntry::chromecastDeviceRemoved, {*json}));
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
}

void DeviceDiscoveryManager::respond(const std::string& script) const {
    if (auto page = page_.lock())
        page->respondToWebview(script);
}

} // namespace quro
