// Monitors that a test connects, disconnects and changes by hand.
#pragma once

#include "platform/DisplayMonitors.h"

#include <algorithm>
#include <vector>

namespace quro::testing {

class FakeDisplayMonitors : public platform::DisplayMonitors {
public:
    /// A monitor named by `number` (its id), 1920x1080 at 60 Hz placed side by side.
    static Monitor monitor(int number) {
        static int ids[16];
        return {&ids[number], 1920 * number, 0, 1920, 1080, 60000, "Monitor " + std::to_string(number)};
    }

    std::vector<Monitor> monitors() const override { return list; }
    void setObserver(Observer observer) override { observer_ = std::move(observer); }

    void connect(const Monitor& monitor) {
        list.push_back(monitor);
        if (observer_)
            observer_(Change::connected, monitor);
    }
    void disconnect(const Monitor& monitor) {
        std::erase_if(list, [&](const Monitor& each) { return each.id == monitor.id; });
        if (observer_)
            observer_(Change::disconnected, monitor);
    }
    void changeMode(Monitor monitor, int refreshRateMilliHz) {
        monitor.refreshRateMilliHz = refreshRateMilliHz;
        if (observer_)
            observer_(Change::modeChanged, monitor);
    }

    std::vector<Monitor> list;

private:
    Observer observer_;
};

} // namespace quro::testing
