// A discovery source that a test drives by hand: no multicast, no daemon.
#pragma once

#include "platform/CastDiscoveryManager.h"

#include <memory>
#include <string>

namespace quro::testing {

class FakeCastDiscoverySource : public platform::CastDiscoverySource {
public:
    /// Shared with the test, which keeps a handle after handing the source to a manager.
    struct Control {
        Events events;
        bool started = false;
        void found(const platform::CastDevice& device) const {
            if (events.found)
                events.found(device);
        }
        void lost(const std::string& uniqueId) const {
            if (events.lost)
                events.lost(uniqueId);
        }
    };

    explicit FakeCastDiscoverySource(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    void start(Events events) override {
        control_->events = std::move(events);
        control_->started = true;
        if (control_->events.started)
            control_->events.started();
    }

private:
    std::shared_ptr<Control> control_;
};

inline platform::CastDevice castDevice(std::string id, std::optional<std::string> name,
                                       std::optional<std::string> address = "127.0.0.1", std::uint16_t port = 8009) {
    platform::CastDevice device;
    device.uniqueId = std::move(id);
    device.friendlyName = std::move(name);
    device.ipAddress = std::move(address);
    device.servicePort = port;
    return device;
}

} // namespace quro::testing
