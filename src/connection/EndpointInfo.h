// Where the server sees the client: the reply of "System/Endpoint".
#pragma once

#include "platform/Json.h"

namespace quro {

struct EndpointInfo {
    /// The server counts the client as inside its own network.
    bool IsInNetwork = false;
    bool IsLocal = false;

    /// Both keys are required Booleans; other keys are ignored. Never encoded.
    static EndpointInfo decode(const json::Decoder& decoder);

    bool operator==(const EndpointInfo&) const = default;
};

} // namespace quro
