/*
 * Builds and encodes the body that asks the server for a sync job. The constructor fills the
 * required texts and flags plus the item limit. It leaves the transcoding fields none, for a
 * caller to set afterwards. encode then writes one JSON object in this fixed key order, with
 * required fields always present and optional ones only when set.
 */
#include "QuroKitModel/SyncJobRequest.h"

namespace quro {

SyncJobRequest::SyncJobRequest(std::string TargetId, std::vector<std::string> ItemIds, std::string ParentId,
                               std::string UserId, bool UnwatchedOnly, bool SyncNewContent,
                               std::optional<std::int64_t> ItemLimit, bool Downloaded)
    : TargetId(std::move(TargetId))
    , ItemIds(std::move(ItemIds))
    , ParentId(std::move(ParentId))
    , UserId(std::move(UserId))
    , UnwatchedOnly(UnwatchedOnly)
    , SyncNewContent(SyncNewContent)
    , ItemLimit(ItemLimit)
    , Downloaded(Downloaded) {}

void SyncJobRequest::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("TargetId", TargetId);
    keyed.encode("ItemIds", ItemIds);
    // When set, Category is written through its coder as its number; for example, Resume becomes
    // 2.
    keyed.encodeIfPresent("Category", Category);
    keyed.encode("ParentId", ParentId);
    keyed.encodeIfPresent("Quality", Quality);
    keyed.encodeIfPresent("Profile", Profile);
    keyed.encodeIfPresent("Container", Container);
    keyed.encodeIfPresent("VideoCodec", VideoCodec);
    keyed.encodeIfPresent("AudioCodec", AudioCodec);
    keyed.encodeIfPresent("Name", Name);
    keyed.encode("UserId", UserId);
    keyed.encode("UnwatchedOnly", UnwatchedOnly);
    keyed.encode("SyncNewContent", SyncNewContent);
    // An ItemLimit passed as none to the constructor leaves the key out entirely rather than
    // writing null.
    keyed.encodeIfPresent("ItemLimit", ItemLimit);
    keyed.encodeIfPresent("Bitrate", Bitrate);
    keyed.encode("Downloaded", Downloaded);
}

} // namespace quro
