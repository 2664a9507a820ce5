#include "connection/NSURLSession.h"

#include "connection/DefaultURLSessionDelegate.h"
#include "platform/NoDestructor.h"

namespace quro {

std::shared_ptr<platform::HttpSession> NSURLSession::defaultSession() {
    // Never destroyed: completions may still run while static objects are torn down.
    static const platform::NoDestructor<std::shared_ptr<platform::HttpSession>> session(platform::HttpSession::make(
        platform::HttpSessionConfiguration::defaultSessionConfiguration(), std::make_shared<DefaultURLSessionDelegate>()));
    return *session;
}

} // namespace quro
