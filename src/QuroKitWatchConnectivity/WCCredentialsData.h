// The credentials payload of a watch message: every known server with its access token, and the
// connect account. It travels to the watch by design; never log it.
//
// JSON: an object with "credentials" (always written, required when read; a missing, null or
// invalid value fails the payload).
#pragma once

#include "QuroKitModel/NativeCredentials.h"
#include "platform/Json.h"

namespace quro {

class WCCredentialsData {
public:
    explicit WCCredentialsData(NativeCredentials credentials)
        : credentials_(std::move(credentials)) {}

    const NativeCredentials& credentials() const { return credentials_; }

    bool operator==(const WCCredentialsData&) const = default;

    static WCCredentialsData decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    NativeCredentials credentials_;
};

} // namespace quro
