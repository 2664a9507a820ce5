/*
 * Builds one cast command from the API client's credentials and turns it into a JSON object,
 * written strictly for sending by encode or leniently, token masked, by description.
 */
#include "playback/ChromecastMessage.h"

#include "connection/ApiClient.h"

namespace quro {

ChromecastMessage::ChromecastMessage(std::string command, const ApiClient& apiClient)
    : command(std::move(command))
    , userId(apiClient.userId())
    , deviceId(apiClient.deviceId())
    , accessToken(apiClient.accessToken())
    , serverId(apiClient.serverId())
    , serverAddress(apiClient.serverAddress()) {
    // An empty token becomes none, so toJson leaves accessToken out rather than writing an empty
    // string.
    if (accessToken && accessToken->empty())
        accessToken.reset();
}

void ChromecastMessage::setOption(const std::string& key, std::int64_t value) { options[key] = value; }

json::Value ChromecastMessage::toJson() const {
    json::Value object = {{"command", command}, {"options", json::Value::object()}};
    for (const auto& [key, value] : options)
        object["options"][key] = value;
    // Writes an optional member only when it holds a value; deviceId and serverId are always
    // written.
    const auto put = [&](const char* key, const auto& value) {
        if (value)
            object[key] = *value;
    };
    put("userId", userId);
    object["deviceId"] = deviceId;
    put("accessToken", accessToken);
    object["serverId"] = serverId;
    put("serverVersion", serverVersion);
    put("serverAddress", serverAddress);
    put("receiverName", receiverName);
    put("subtitleAppearance", subtitleAppearance);
    put("maxBitrate", maxBitrate);
    return object;
}

std::string ChromecastMessage::encode() const {
    try {
        return toJson().dump();
    } catch (const json::Value::type_error& error) {
        // A type_error raised by dump leaves as the codebase's own encoding error.
        throw json::EncodingError(error.what());
    }
}

std::string ChromecastMessage::description() const {
    auto object = toJson();
    if (object.contains("accessToken"))
        object["accessToken"] = "***";
    // Compact, with non-ASCII kept and invalid UTF-8 replaced rather than thrown, so bad text that
    // makes encode fail still yields a log line here.
    return object.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

} // namespace quro
