#include "platform/HttpSession.h"

namespace quro::platform {

void HttpSessionDelegate::URLSession(HttpSession&, const AuthenticationChallenge&, ChallengeCompletion completionHandler) {
    completionHandler(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

} // namespace quro::platform
