// A sync job as the server reports it.
#pragma once

#include "QuroKitModel/SyncCategory.h"
#include "QuroKitModel/SyncJobStatus.h"
#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// A plain value; only ever decoded. `Id`, `ParentId`, `UserId` and `RequestedItemIds` are JSON
/// numbers here, unlike the texts of `SyncJobRequest`. Dates are kept as the server wrote them.
struct SyncJob {
    std::int64_t Id;
    std::optional<std::string> TargetId = std::nullopt;
    std::optional<std::string> TargetName = std::nullopt;
    std::optional<std::string> Quality = std::nullopt;
    std::optional<std::int64_t> Bitrate = std::nullopt;
    std::optional<std::string> Container = std::nullopt;
    std::optional<std::string> VideoCodec = std::nullopt;
    std::optional<std::string> AudioCodec = std::nullopt;
    std::optional<std::string> Profile = std::nullopt;
    std::optional<SyncCategory> Category = std::nullopt;
    std::optional<std::int64_t> ParentId = std::nullopt;
    std::optional<double> Progress = std::nullopt;
    std::optional<std::string> Name = std::nullopt;
    SyncJobStatus Status;
    std::int64_t UserId;
    std::optional<bool> UnwatchedOnly = std::nullopt;
    std::optional<bool> SyncNewContent = std::nullopt;
    std::optional<std::int64_t> ItemLimit = std::nullopt;
    std::vector<std::int64_t> RequestedItemIds;
    std::optional<std::string> DateCreated = std::nullopt;
    std::optional<std::string> DateLastModified = std::nullopt;
    std::int64_t ItemCount;
    std::optional<std::string> ParentName = std::nullopt;
    std::optional<std::string> PrimaryImageItemId = std::nullopt;
    std::optional<std::string> PrimaryImageTag = std::nullopt;

    /// `Id`, `Status`, `UserId`, `RequestedItemIds` and `ItemCount` are required; every other key
    /// is none when missing or null. Keys are read in field order; the first bad one fails.
    static SyncJob decode(const json::Decoder& decoder);

    bool operator==(const SyncJob&) const = default;
};

} // namespace quro
