// The request body that tells the server which items the device holds.
#pragma once

#include "platform/Json.h"

#include <string>
#include <vector>

namespace quro {

/// A plain value; only ever encoded.
struct SyncDataRequest {
    std::string TargetId;
    std::vector<std::string> LocalItemIds;

    SyncDataRequest(std::string TargetId, std::vector<std::string> LocalItemIds);

    /// Both keys always; no ids give an empty array.
    void encode(json::Encoder& encoder) const;
};

} // namespace quro
