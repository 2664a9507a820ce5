// The server's answer to a `SyncDataRequest`: the items the device must remove.
#pragma once

#include "platform/Json.h"

#include <string>
#include <vector>

namespace quro {

/// A plain value; only ever decoded.
struct SyncDataResponse {
    /// Empty when there is nothing to remove.
    std::vector<std::string> ItemIdsToRemove;

    /// `ItemIdsToRemove` is required.
    static SyncDataResponse decode(const json::Decoder& decoder);

    bool operator==(const SyncDataResponse&) const = default;
};

} // namespace quro
