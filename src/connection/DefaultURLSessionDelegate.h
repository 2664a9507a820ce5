// The session delegate that accepts a server the TLS check refused only when the user trusted it.
#pragma once

#include "platform/HttpSession.h"

namespace quro {

/// Answers server-trust challenges: a chain that passes the TLS check (host name included) is
/// accepted without reading any decision; otherwise the decision stored for the server's own
/// certificate and the host asked for decides (CertificateManager::getTrustStatus), and only
/// "trusted" (1) accepts. Other challenges get the default
/// handling. No fields; the download and upload managers derive from it.
class DefaultURLSessionDelegate : public platform::HttpSessionDelegate {
public:
    void URLSession(platform::HttpSession& session, const platform::AuthenticationChallenge& didReceiveChallenge,
                    platform::ChallengeCompletion completionHandler) override;

    bool checkValidityOfServerTrust(const platform::ServerTrust& trust);
};

} // namespace quro
