// The request body that asks the server for a sync job.
#pragma once

#include "QuroKitModel/SyncCategory.h"
#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// A plain value; only ever encoded. The ids are texts here, although the server's `SyncJob`
/// answers with numbers.
struct SyncJobRequest {
    std::string TargetId;
    std::vector<std::string> ItemIds;
    std::optional<SyncCategory> Category = std::nullopt;
    std::string ParentId;
    std::optional<std::string> Quality = std::nullopt;
    std::optional<std::string> Profile = std::nullopt;
    std::optional<std::string> Container = std::nullopt;
    std::optional<std::string> VideoCodec = std::nullopt;
    std::optional<std::string> AudioCodec = std::nullopt;
    std::optional<std::string> Name = std::nullopt;
    std::string UserId;
    bool UnwatchedOnly;
    bool SyncNewContent;
    std::optional<std::int64_t> ItemLimit = std::nullopt;
    std::optional<std::int64_t> Bitrate = std::nullopt;
    bool Downloaded;

    /// Leaves `Category`, `Quality`, `Profile`, `Container`, `VideoCodec`, `AudioCodec`, `Name` and
    /// `Bitrate` none.
    SyncJobRequest(std::string TargetId, std::vector<std::string> ItemIds, std::string ParentId,
                   std::string UserId, bool UnwatchedOnly, bool SyncNewContent,
                   std::optional<std::int64_t> ItemLimit, bool Downloaded);

    /// `TargetId`, `ItemIds`, `ParentId`, `UserId`, `UnwatchedOnly`, `SyncNewContent` and
    /// `Downloaded` always; every other field only when set.
    void encode(json::Encoder& encoder) const;
};

} // namespace quro
