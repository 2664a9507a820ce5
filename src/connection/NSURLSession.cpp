#include "connection/NSURLSession.h"

#include "connection/DefaultURLSessionDelegate.h"

namespace quro {

std::shared_ptr<platform::HttpSession> NSURLSession::defaultSession() {
    // Never destroyed: completions may still run while static objects are torn down.
    static auto* session = new std::shared_ptr<platform::HttpSession>(platform::HttpSession::make(
        platform::HttpSessionConfiguration::defaultSessionConfiguration(), std::make_shared<DefaultURLSessionDelegate>()));
    return *session;
}

} // namespace quro
