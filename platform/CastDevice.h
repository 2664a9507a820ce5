// A cast receiver as discovery found it on the local network. A value: discovery hands out a new
// one when a receiver's record changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quro::platform {

struct CastDevice {
    /// The receiver's own id (the "id" of its DNS-SD record); never empty.
    std::string uniqueId;
    /// The name its owner gave it ("fn").
    std::optional<std::string> friendlyName;
    /// Its model ("md").
    std::optional<std::string> modelName;
    /// The address it resolved to, in numeric form.
    std::optional<std::string> ipAddress;
    /// Where its cast service listens.
    std::uint16_t servicePort = 0;

    bool operator==(const CastDevice&) const = default;
};

} // namespace quro::platform
