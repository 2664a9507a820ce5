/*
 * Decodes the server's answer to a job request: the job through SyncJob's decoder, then its items
 * through SyncJobItem's.
 */
#include "QuroKitModel/SyncJobCreationResult.h"

namespace quro {

SyncJobCreationResult SyncJobCreationResult::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Job is read before JobItems, so a bad job fails before any item is touched.
    auto job = keyed.decode<SyncJob>("Job");
    auto items = keyed.decode<std::vector<SyncJobItem>>("JobItems");
    return SyncJobCreationResult{std::move(job), std::move(items)};
}

} // namespace quro
