// One known server, as the page hands it over and the keychain keeps it.
#pragma once

#include "QuroKitModel/ConnectionMode.h"
#include "platform/Date.h"
#include "platform/Json.h"

#include <optional>
#include <string>

namespace quro {

/// A plain value; `Id` identifies it. The address fields are base URLs as the page gave them.
struct ServerInfo {
    std::optional<std::string> AccessToken;
    std::string Id;
    std::optional<ConnectionMode> LastConnectionMode;
    std::string Name;
    std::optional<std::string> LocalAddress;
    std::optional<std::string> ManualAddress;
    std::optional<std::string> RemoteAddress;
    std::optional<std::string> Type;
    std::optional<std::string> UserId;
    /// The signed-in user's name, as the page shows it; kept so that a page that lost its own
    /// storage still names the user.
    std::optional<std::string> UserName;
    /// Coded by the coder's date strategy; orders the clients, most recent first.
    std::optional<platform::Date> DateLastAccessed;

    const std::string& id() const { return Id; }

    /// `Id` and `Name` are required; every other key is read when present and not null.
    static ServerInfo decode(const json::Decoder& decoder);
    /// `Id` and `Name` always, every other field only when it holds a value.
    void encode(json::Encoder& encoder) const;

    bool operator==(const ServerInfo&) const = default;
};

} // namespace quro
