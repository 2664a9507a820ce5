/*
 * Decodes a server sync job from one JSON object, reading every key through a single keyed view in
 * field order. Five keys are decoded strictly and the rest become none when missing or null.
 * Category and Status go through their own coders. An out-of-range category number therefore fails
 * the whole job, while an unknown numeric status reads as Queued. Ids and counts are read as
 * 64-bit integers, and dates stay as the texts the server wrote.
 */
#include "QuroKitModel/SyncJob.h"

namespace quro {

SyncJob SyncJob::decode(const json::Decoder& decoder) {
    // The one keyed view is shared by every field read below, so the reads follow the initializer
    // order and stop at the first key that fails.
    auto keyed = decoder.keyed();
    // Designated initializers run in field order, which is the order the keys are read in.
    return SyncJob{
        .Id = keyed.decode<std::int64_t>("Id"),
        .TargetId = keyed.decodeIfPresent<std::string>("TargetId"),
        .TargetName = keyed.decodeIfPresent<std::string>("TargetName"),
        .Quality = keyed.decodeIfPresent<std::string>("Quality"),
        .Bitrate = keyed.decodeIfPresent<std::int64_t>("Bitrate"),
        .Container = keyed.decodeIfPresent<std::string>("Container"),
        .VideoCodec = keyed.decodeIfPresent<std::string>("VideoCodec"),
        .AudioCodec = keyed.decodeIfPresent<std::string>("AudioCodec"),
        .Profile = keyed.decodeIfPresent<std::string>("Profile"),
        .Category = keyed.decodeIfPresent<SyncCategory>("Category"),
        .ParentId = keyed.decodeIfPresent<std::int64_t>("ParentId"),
        .Progress = keyed.decodeIfPresent<double>("Progress"),
        .Name = keyed.decodeIfPresent<std::string>("Name"),
        .Status = keyed.decode<SyncJobStatus>("Status"),
        .UserId = keyed.decode<std::int64_t>("UserId"),
        .UnwatchedOnly = keyed.decodeIfPresent<bool>("UnwatchedOnly"),
        .SyncNewContent = keyed.decodeIfPresent<bool>("SyncNewContent"),
        .ItemLimit = keyed.decodeIfPresent<std::int64_t>("ItemLimit"),
        .RequestedItemIds = keyed.decode<std::vector<std::int64_t>>("RequestedItemIds"),
        .DateCreated = keyed.decodeIfPresent<std::string>("DateCreated"),
        .DateLastModified = keyed.decodeIfPresent<std::string>("DateLastModified"),
        .ItemCount = keyed.decode<std::int64_t>("ItemCount"),
        .ParentName = keyed.decodeIfPresent<std::string>("ParentName"),
        .PrimaryImageItemId = keyed.decodeIfPresent<std::string>("PrimaryImageItemId"),
        .PrimaryImageTag = keyed.decodeIfPresent<std::string>("PrimaryImageTag"),
    };
}

} // namespace quro
