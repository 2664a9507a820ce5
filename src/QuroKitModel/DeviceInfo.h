// The client identity every API client presents to its server. Not coded.
#pragma once

#include <optional>
#include <string>

namespace quro {

struct DeviceInfo {
    std::string deviceId;
    std::optional<std::string> deviceName;
    std::optional<std::string> appVersion;
    std::string appName;

    DeviceInfo(std::string deviceId, std::optional<std::string> deviceName, std::optional<std::string> appVersion,
               std::string appName)
        : deviceId(std::move(deviceId))
        , deviceName(std::move(deviceName))
        , appVersion(std::move(appVersion))
        , appName(std::move(appName)) {}

    // Shorthand for an identity with no device name or app version; it delegates, so both
    // optionals start as nullopt.
    DeviceInfo(std::string deviceId, std::string appName)
        : DeviceInfo(std::move(deviceId), std::nullopt, std::nullopt, std::move(appName)) {}

    // Memberwise equality over all four fields; an unset device name compares unequal to an empty
    // one.
    bool operator==(const DeviceInfo&) const = default;
};

} // namespace quro
