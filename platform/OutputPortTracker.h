// Follows the port in use on one audio output (speakers, headphones, ...) from one report of the
// output to the next, and tells when the port in use went away or another one took its place.
// One tracker per output; not thread-safe (the owner's thread only).
#pragma once

#include "platform/SystemVolume.h"

#include <optional>
#include <string>
#include <vector>

namespace quro::platform {

class OutputPortTracker {
public:
    struct Port {
        std::string name;
        /// False only when the server knows it is not there (e.g. nothing plugged in).
        bool available = true;
    };

    /// The output's port in use (empty: none) and all its ports, as reported now. A port in use
    /// that became unavailable or vanished is told once, until it is available again or another
    /// port is in use; a switch to another port while the old one stays available is a new device.
    std::optional<SystemVolume::OutputChange> note(const std::string& activePort, const std::vector<Port>& ports);

    /// Another output is followed from now on.
    void reset();

private:
    std::string activePort_;
    bool activePortGone_ = false;
};

} // namespace quro::platform
