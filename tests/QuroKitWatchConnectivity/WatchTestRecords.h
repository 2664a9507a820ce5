// Sample records for the watch message tests.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/NativeCredentials.h"
#include "QuroKitWatchConnectivity/PropertyListValue.h"
#include "platform/Json.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quro::testing {

// Copied into the server's AccessToken by sampleCredentials, so a test can check the token against
// this one value.
inline constexpr std::string_view kSampleAccessToken = "a1f21ceeaab95adb242958711c60b9f0";

// The ServerId matches the server Id in sampleCredentials and the server argument of queueEntry,
// so items, credentials and queue entries all point at the same server.
inline std::shared_ptr<BaseItemDto> libraryItem(std::string id, std::string name) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = std::move(id);
    item->ServerId = "srv-1";
    item->Name = std::move(name);
    item->Type = "Audio";
    item->RunTimeTicks = 1800000000;
    return item;
}

inline NativeCredentials sampleCredentials() {
    ServerInfo server;
    server.Id = "srv-1";
    server.Name = "Living room";
    server.AccessToken = std::string(kSampleAccessToken);
    server.UserId = "user-7";
    server.LocalAddress = "http://192.168.1.20:8096";
    server.DateLastAccessed = platform::Date{800000000.25};
    NativeCredentials credentials;
    credentials.Servers = {server};
    credentials.ConnectUserId = "connect-user";
    return credentials;
}

inline std::shared_ptr<MediaItem> queueEntry(const std::string& id) {
    return std::make_shared<MediaItem>("https://media.example/" + id, "Title " + id, "Album", "Artist",
                                       "https://media.example/cover/" + id, "srv-1", id, "pl-" + id);
}

/// The JSON of a list of items, to compare contents (items are compared by identity otherwise).
inline std::string itemsJson(const std::vector<std::shared_ptr<BaseItemDto>>& items) {
    return json::encode(items);
}

// The bytes of text are copied as they are, with no terminator added; textOf reverses this, so
// textOf on the data of dataOf("ab") gives "ab" again.
inline PropertyListValue dataOf(std::string_view text) {
    return PropertyListValue::Data(text.begin(), text.end());
}

inline std::string textOf(const PropertyListValue::Data& data) {
    return std::string(data.begin(), data.end());
}

} // namespace quro::testing
