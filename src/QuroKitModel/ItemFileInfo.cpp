/*
 * Decodes one file entry from a keyed JSON object; missing required keys fail the record, while a
 * missing path or picture type becomes none.
 */
#include "QuroKitModel/ItemFileInfo.h"

namespace quro {

ItemFileInfo ItemFileInfo::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    auto type = keyed.decode<ItemFileType>("Type");
    auto name = keyed.decode<std::string>("Name");
    auto path = keyed.decodeIfPresent<std::string>("Path");
    auto imageType = keyed.decodeIfPresent<quro::ImageType>("ImageType");
    auto index = keyed.decode<std::int64_t>("Index");
    return ItemFileInfo{type, std::move(name), std::move(path), imageType, index};
}

} // namespace quro
