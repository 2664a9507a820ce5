/*
 * Reads and writes the credentials payload as a JSON object whose only member is "credentials".
 */
#include "QuroKitWatchConnectivity/WCCredentialsData.h"

namespace quro {

WCCredentialsData WCCredentialsData::decode(const json::Decoder& decoder) {
    return WCCredentialsData(decoder.keyed().decode<NativeCredentials>("credentials"));
}

void WCCredentialsData::encode(json::Encoder& encoder) const {
    encoder.keyed().encode("credentials", credentials_);
}

} // namespace quro
