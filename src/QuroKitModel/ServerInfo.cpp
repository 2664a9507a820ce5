/*
 * Converts a ServerInfo to and from a keyed JSON object, with one key per field that has the
 * field's own name. Decode and encode go through the same keys in the same order.
 */
#include "QuroKitModel/ServerInfo.h"

namespace quro {

// Only Id and Name use decode, so the whole decode fails without them. Every other field uses
// decodeIfPresent and stays empty when its key is absent.
ServerInfo ServerInfo::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    ServerInfo server;
    server.AccessToken = keyed.decodeIfPresent<std::string>("AccessToken");
    server.Id = keyed.decode<std::string>("Id");
    server.LastConnectionMode = keyed.decodeIfPresent<ConnectionMode>("LastConnectionMode");
    server.Name = keyed.decode<std::string>("Name");
    server.LocalAddress = keyed.decodeIfPresent<std::string>("LocalAddress");
    server.ManualAddress = keyed.decodeIfPresent<std::string>("ManualAddress");
    server.RemoteAddress = keyed.decodeIfPresent<std::string>("RemoteAddress");
    server.Type = keyed.decodeIfPresent<std::string>("Type");
    server.UserId = keyed.decodeIfPresent<std::string>("UserId");
    server.UserName = keyed.decodeIfPresent<std::string>("UserName");
    server.DateLastAccessed = keyed.decodeIfPresent<platform::Date>("DateLastAccessed");
    return server;
}

// Id and Name are always written. An empty optional writes no key at all, so a reader sees such a
// field as absent rather than null.
void ServerInfo::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encodeIfPresent("AccessToken", AccessToken);
    keyed.encode("Id", Id);
    keyed.encodeIfPresent("LastConnectionMode", LastConnectionMode);
    keyed.encode("Name", Name);
    keyed.encodeIfPresent("LocalAddress", LocalAddress);
    keyed.encodeIfPresent("ManualAddress", ManualAddress);
    keyed.encodeIfPresent("RemoteAddress", RemoteAddress);
    keyed.encodeIfPresent("Type", Type);
    keyed.encodeIfPresent("UserId", UserId);
    keyed.encodeIfPresent("UserName", UserName);
    keyed.encodeIfPresent("DateLastAccessed", DateLastAccessed);
}

} // namespace quro
