/*
 * Keeps discovered devices in a vector sorted by lower-cased friendly name, then unique id, and
 * tells weakly held listeners of each insert, update and removal with its indices. Events come
 * from the source's callbacks once startDiscovery has run. Each callback first checks its weak
 * pointer to alive_, so events that arrive after the manager is gone are dropped.
 */
#include "platform/CastDiscoveryManager.h"

#include <algorithm>

namespace quro::platform {
namespace {

// Only ASCII letters are folded, and a device without a friendly name sorts as the empty name,
// first.
std::string sortKey(const CastDevice& device) {
    std::string key = device.friendlyName.value_or("");
    for (auto& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool before(const CastDevice& a, const CastDevice& b) {
    const auto keyA = sortKey(a), keyB = sortKey(b);
    // Equal names fall back to the unique id, so devices with distinct ids always have a definite
    // order.
    return keyA != keyB ? keyA < keyB : a.uniqueId < b.uniqueId;
}

} // namespace

CastDiscoveryManager::CastDiscoveryManager(std::unique_ptr<CastDiscoverySource> source)
    : source_(std::move(source)) {}

void CastDiscoveryManager::startDiscovery() {
    // Starts at most once, and without a source nothing is found.
    if (started_ || !source_)
        return;
    started_ = true;
    const std::weak_ptr<bool> alive = alive_;
    source_->start({
        [this, alive] {
            if (alive.lock())
                tell([](CastDiscoveryManagerListener& listener) {
                    listener.didStartDiscoveryForDeviceCategory(kDeviceCategory);
                });
        },
        [this, alive](const CastDevice& device) {
            if (alive.lock())
                found(device);
        },
        [this, alive](const std::string& uniqueId) {
            if (alive.lock())
                lost(uniqueId);
        },
    });
}

void CastDiscoveryManager::addListener(std::weak_ptr<CastDiscoveryManagerListener> listener) {
    listeners_.push_back(std::move(listener));
}

std::shared_ptr<const CastDevice> CastDiscoveryManager::deviceAtIndex(std::size_t index) const {
    return index < devices_.size() ? devices_[index] : nullptr;
}

std::shared_ptr<const CastDevice> CastDiscoveryManager::deviceWithUniqueId(const std::string& uniqueId) const {
    for (const auto& device : devices_)
        if (device->uniqueId == uniqueId)
            return device;
    return nullptr;
}

std::size_t CastDiscoveryManager::placeFor(const CastDevice& device) const {
    // lower_bound gives the first place whose device does not sort before this one, which keeps
    // the vector sorted on insert.
    return static_cast<std::size_t>(
        std::lower_bound(devices_.begin(), devices_.end(), device,
                         [](const std::shared_ptr<const CastDevice>& entry, const CastDevice& wanted) {
                             return before(*entry, wanted);
                         }) -
        devices_.begin());
}

template <class Call> void CastDiscoveryManager::tell(Call call) {
    // Iterates over a copy, so a listener added during a call does not disturb the loop. Expired
    // listeners are skipped but stay in the list.
    const auto listeners = listeners_;
    for (const auto& weak : listeners)
        if (auto listener = weak.lock())
            call(*listener);
}

void CastDiscoveryManager::found(const CastDevice& device) {
    if (device.uniqueId.empty())
        return;
    auto made = std::make_shared<const CastDevice>(device);
    const auto existing = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const auto& entry) { return entry->uniqueId == device.uniqueId; });
    if (existing == devices_.end()) {
        const auto index = placeFor(device);
        devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(index), made);
        tell([&](CastDiscoveryManagerListener& listener) { listener.didInsertDevice(made, index); });
        return;
    }
    // An identical record changes nothing and tells no one.
    if (**existing == device)
        return;
    // An update erases the old entry before finding its new place, so newIndex counts positions
    // without it. For example, with devices A, B and C, renaming A to sort last gives oldIndex 0
    // and newIndex 2.
    const auto oldIndex = static_cast<std::size_t>(existing - devices_.begin());
    devices_.erase(existing);
    const auto newIndex = placeFor(device);
    devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(newIndex), made);
    tell([&](CastDiscoveryManagerListener& listener) { listener.didUpdateDevice(made, oldIndex, newIndex); });
}

void CastDiscoveryManager::lost(const std::string& uniqueId) {
    const auto existing = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const auto& entry) { return entry->uniqueId == uniqueId; });
    if (existing == devices_.end())
        return;
    // The removed device is copied out first, so listeners receive it along with the index it had.
    const auto device = *existing;
    const auto index = static_cast<std::size_t>(existing - devices_.begin());
    devices_.erase(existing);
    tell([&](CastDiscoveryManagerListener& listener) { listener.didRemoveDevice(device, index); });
}

} // namespace quro::platform
