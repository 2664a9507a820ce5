// The reply of the server's item queries (views, items, artists, genres).
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quro {

/// A plain value; its items are detached library items (never in the offline store).
struct GetItemsResponse {
    std::vector<std::shared_ptr<BaseItemDto>> Items;
    std::int64_t TotalRecordCount = 0;

    /// "Items" (a list of items; one bad element fails the reply) and "TotalRecordCount" (an
    /// integer) are both required; other keys are ignored. Never encoded.
    static GetItemsResponse decode(const json::Decoder& decoder);
};

} // namespace quro
