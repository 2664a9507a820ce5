/*
 * Builds EndpointInfo from the keyed container, reading each flag under its member's name.
 */
#include "connection/EndpointInfo.h"

namespace quro {

EndpointInfo EndpointInfo::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    EndpointInfo info;
    info.IsInNetwork = keyed.decode<bool>("IsInNetwork");
    info.IsLocal = keyed.decode<bool>("IsLocal");
    return info;
}

} // namespace quro
