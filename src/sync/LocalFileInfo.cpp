/*
 * Reads and writes the four string fields of a LocalFileInfo as one keyed JSON object.
 * phAssetResource is neither read nor written, so a decoded record never has one.
 */
#include "sync/LocalFileInfo.h"

namespace quro {

LocalFileInfo LocalFileInfo::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    LocalFileInfo info;
    info.Name = keyed.decode<std::string>("Name");
    info.Id = keyed.decode<std::string>("Id");
    info.Album = keyed.decode<std::string>("Album");
    info.MimeType = keyed.decode<std::string>("MimeType");
    return info;
}

void LocalFileInfo::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("Name", Name);
    keyed.encode("Id", Id);
    keyed.encode("Album", Album);
    keyed.encode("MimeType", MimeType);
}

} // namespace quro
