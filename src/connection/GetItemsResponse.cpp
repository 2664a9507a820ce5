#include "connection/GetItemsResponse.h"

namespace quro {

GetItemsResponse GetItemsResponse::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    GetItemsResponse response;
    response.Items = keyed.decode<std::vector<std::shared_ptr<BaseItemDto>>>("Items");
    response.TotalRecordCount = keyed.decode<std::int64_t>("TotalRecordCount");
    return response;
}

} // namespace quro
