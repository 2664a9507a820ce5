// Any bytes through the play-queue list reader: it answers a list or none, never anything else,
// and a list it read writes back to text that reads as the same list.
#include "QuroKitModel/MediaItem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool same(const quro::MediaItem& a, const quro::MediaItem& b) {
    return a.title() == b.title() && a.album() == b.album() && a.artist() == b.artist() &&
           a.coverUrl() == b.coverUrl() && a.itemId() == b.itemId() && a.serverId() == b.serverId() &&
           a.playlistItemId() == b.playlistItemId() && a.itemJson() == b.itemJson() &&
           a.toJson() == b.toJson();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quro::MediaItem::fromJson(text);
    const auto items = quro::MediaItem::mediaItemsFromJson(text);
    if (!items)
        return 0;
    const auto written = quro::MediaItem::mediaItemsToJson(*items);
    if (!written)
        return 0; // text that is not UTF-8 cannot be written back
    const auto again = quro::MediaItem::mediaItemsFromJson(*written);
    if (!again || again->size() != items->size())
        std::abort();
    for (std::size_t i = 0; i < items->size(); ++i)
        if (!(*items)[i] || !same(*(*items)[i], *(*again)[i]))
            std::abort();
    return 0;
}
