/*
 * Reads the ids of the items to remove from the single required key of the server's JSON object.
 */
#include "QuroKitModel/SyncDataResponse.h"

namespace quro {

SyncDataResponse SyncDataResponse::decode(const json::Decoder& decoder) {
    return SyncDataResponse{decoder.keyed().decode<std::vector<std::string>>("ItemIdsToRemove")};
}

} // namespace quro
