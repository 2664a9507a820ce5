/*
 * Constructs, decodes and encodes one queue entry, with both keys required in each direction.
 */
#include "QuroKitModel/QueueItem.h"

#include <utility>

namespace quro {

QueueItem::QueueItem(std::string Id, std::string PlaylistItemId)
    : Id(std::move(Id))
    , PlaylistItemId(std::move(PlaylistItemId)) {}

QueueItem QueueItem::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Read into a local first because the evaluation order of function arguments is unspecified;
    // this makes Id decode, and possibly fail, before PlaylistItemId.
    auto id = keyed.decode<std::string>("Id");
    return QueueItem(std::move(id), keyed.decode<std::string>("PlaylistItemId"));
}

void QueueItem::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("Id", Id);
    keyed.encode("PlaylistItemId", PlaylistItemId);
}

} // namespace quro
