/*
 * Maps the credentials document to and from JSON under the keys "Servers", "ConnectAccessToken"
 * and "ConnectUserId". Decoding and encoding use the same keys.
 */
#include "QuroKitModel/NativeCredentials.h"

namespace quro {

NativeCredentials NativeCredentials::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    NativeCredentials credentials;
    // decode, not decodeIfPresent: a missing "Servers" key throws and no credentials are returned.
    credentials.Servers = keyed.decode<std::vector<ServerInfo>>("Servers");
    credentials.ConnectAccessToken = keyed.decodeIfPresent<std::string>("ConnectAccessToken");
    credentials.ConnectUserId = keyed.decodeIfPresent<std::string>("ConnectUserId");
    return credentials;
}

void NativeCredentials::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("Servers", Servers);
    keyed.encodeIfPresent("ConnectAccessToken", ConnectAccessToken);
    keyed.encodeIfPresent("ConnectUserId", ConnectUserId);
}

} // namespace quro
