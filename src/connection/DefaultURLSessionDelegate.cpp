/*
 * Answers each authentication challenge from the session. A server-trust challenge is completed
 * with a credential for its trust when the trust passes the platform evaluation, or when the user
 * marked its certificate trusted. Everything else falls to the default handling, including a
 * challenge that carries no trust object.
 */
#include "connection/DefaultURLSessionDelegate.h"

#include "connection/CertificateManager.h"

namespace quro {

void DefaultURLSessionDelegate::URLSession(platform::HttpSession&, const platform::AuthenticationChallenge& didReceiveChallenge,
                                           platform::ChallengeCompletion completionHandler) {
    const auto& space = didReceiveChallenge.protectionSpace;
    if (space.authenticationMethod == platform::AuthenticationMethod::serverTrust && space.serverTrust &&
        checkValidityOfServerTrust(*space.serverTrust)) {
        completionHandler(platform::AuthChallengeDisposition::useCredential, platform::Credential::forTrust(space.serverTrust));
        return;
    }
    completionHandler(platform::AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

bool DefaultURLSessionDelegate::checkValidityOfServerTrust(const platform::ServerTrust& trust) {
    if (trust.evaluate())
        return true;
    // An empty chain has no server certificate to look a stored decision up by, so it is refused
    // without asking the manager.
    if (trust.certificateCount() == 0)
        return false;
    return CertificateManager::defaultManager().getTrustStatus(trust) == CertificateManager::trusted;
}

} // namespace quro
