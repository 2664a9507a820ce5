// The credentials document: the known servers and the connect account.
#pragma once

#include "QuroKitModel/ServerInfo.h"

#include <vector>

namespace quro {

struct NativeCredentials {
    std::vector<ServerInfo> Servers;
    std::optional<std::string> ConnectAccessToken;
    std::optional<std::string> ConnectUserId;

    /// `Servers` is required; one bad server fails the whole document.
    static NativeCredentials decode(const json::Decoder& decoder);
    /// `Servers` always (an empty list as an empty array), the rest only when set.
    void encode(json::Encoder& encoder) const;

    bool operator==(const NativeCredentials&) const = default;
};

} // namespace quro
