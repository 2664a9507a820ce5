/*
 * Builds and writes the body that tells the server which items the device holds: the target id and
 * the local item ids, as two keys of one JSON object.
 */
#include "QuroKitModel/SyncDataRequest.h"

namespace quro {

SyncDataRequest::SyncDataRequest(std::string TargetId, std::vector<std::string> LocalItemIds)
    : TargetId(std::move(TargetId))
    , LocalItemIds(std::move(LocalItemIds)) {}

void SyncDataRequest::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("TargetId", TargetId);
    keyed.encode("LocalItemIds", LocalItemIds);
}

} // namespace quro
