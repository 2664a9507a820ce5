// One downloadable item of a sync job: the library item with its additional files.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/ItemFileInfo.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// A plain value; only ever decoded.
struct SyncJobItem {
    std::string ServerId;
    std::int64_t SyncJobId;
    std::string SyncJobName;
    std::string SyncJobDateCreated;
    std::int64_t SyncJobItemId;
    std::optional<std::string> OriginalFileName = std::nullopt;
    /// Shared with whoever takes it further; detached from any store until a caller inserts it.
    std::shared_ptr<BaseItemDto> Item;
    std::string UserId;
    /// May be empty.
    std::vector<ItemFileInfo> AdditionalFiles;

    /// Reads `ServerId`, `SyncJobId`, `SyncJobName`, `SyncJobDateCreated`, `SyncJobItemId`,
    /// `OriginalFileName`, `UserId` and `AdditionalFiles` by the strict rules, then `Item`, which
    /// must be a JSON object. The item's own fields are read into a new detached `BaseItemDto`
    /// until the first bad one; that failure is logged under "SyncJobItem" and swallowed, and the
    /// item keeps the fields read before it.
    static SyncJobItem decode(const json::Decoder& decoder);
};

} // namespace quro
