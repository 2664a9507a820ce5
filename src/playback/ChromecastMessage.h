// One command of the cast player to the receiver application, written as one JSON object:
//     {"command":"Seek","options":{"position":61},"userId":"u","deviceId":"d","accessToken":"t",
//      "serverId":"s","serverAddress":"http://...","receiverName":"Living room"}
// Optional members are written only when they hold a value; "options" always, {} when empty.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quro {

class ApiClient;

struct ChromecastMessage {
    std::string command;
    std::map<std::string, std::int64_t> options;
    std::optional<std::string> userId;
    std::string deviceId;
    std::optional<std::string> accessToken;
    std::string serverId;
    std::optional<std::string> serverVersion;
    std::optional<std::string> serverAddress;
    std::optional<std::string> receiverName;
    std::optional<std::string> subtitleAppearance;
    std::optional<std::int64_t> maxBitrate;

    /// The command with the client's user, device, token (an empty one counts as none), server
    /// and address.
    ChromecastMessage(std::string command, const ApiClient& apiClient);

    /// Stores `value` under `key`, replacing an earlier one.
    void setOption(const std::string& key, std::int64_t value);

    json::Value toJson() const;
    /// Compact UTF-8 JSON; throws json::EncodingError for text that is not UTF-8.
    std::string encode() const;
    /// The message for the log: the access token masked, invalid text replaced.
    std::string description() const;
};

} // namespace quro
