/*
 * Compares each report with the previous one, keeping the last port in use and whether its loss
 * was already told, so a lost port is reported once and a switch away from a still-available port
 * counts as a new device.
 */
#include "platform/OutputPortTracker.h"

#include <algorithm>
#include <utility>

namespace quro::platform {

std::optional<SystemVolume::OutputChange> OutputPortTracker::note(const std::string& activePort,
                                                                  const std::vector<Port>& ports) {
    const std::string previous = std::exchange(activePort_, activePort);
    const bool wasGone = std::exchange(activePortGone_, false);
    // The first report after construction or after reset has nothing to compare with, so it only
    // records the port.
    if (previous.empty())
        return std::nullopt;
    const auto port = std::find_if(ports.begin(), ports.end(), [&](const Port& p) { return p.name == previous; });
    const bool previousGone = port == ports.end() || !port->available;
    if (previousGone) {
        activePortGone_ = previous == activePort;
        if (!wasGone)
            return SystemVolume::OutputChange::oldDeviceUnavailable;
        return std::nullopt;
    }
    if (previous != activePort)
        return SystemVolume::OutputChange::newDeviceAvailable;
    return std::nullopt;
}

void OutputPortTracker::reset() {
    activePort_.clear();
    activePortGone_ = false;
}

} // namespace quro::platform
