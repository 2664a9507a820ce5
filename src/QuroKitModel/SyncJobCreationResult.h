// The server's answer to a `SyncJobRequest`: the new job and its items.
#pragma once

#include "QuroKitModel/SyncJob.h"
#include "QuroKitModel/SyncJobItem.h"
#include "platform/Json.h"

#include <vector>

namespace quro {

/// A plain value; only ever decoded.
struct SyncJobCreationResult {
    SyncJob Job;
    std::vector<SyncJobItem> JobItems;

    /// `Job`, then `JobItems`; both required. One bad job item fails the whole result.
    static SyncJobCreationResult decode(const json::Decoder& decoder);
};

} // namespace quro
