#include "connection/NSURLSession.h"

#include "connection/DefaultURLSessionDelegate.h"
#include "platform/AppIdentity.h"
#include "platform/CachingHttpSession.h"
#include "platform/DataRoot.h"
#include "platform/NoDestructor.h"
#include "platform/SerialQueue.h"

namespace quro {
namespace {

struct SharedSession {
    SharedSession()
        : cache(std::make_shared<platform::HttpCache>(platform::DataRoot::caches() / "nsurlcache"))
        , session(platform::makeCachingHttpSession(
              platform::HttpSession::make(platform::HttpSessionConfiguration::defaultSessionConfiguration(),
                                          std::make_shared<DefaultURLSessionDelegate>()),
              cache)) {}

    std::shared_ptr<platform::HttpCache> cache;
    std::shared_ptr<platform::HttpSession> session;
    // Emptying the disk part removes up to thousands of files: never on the caller's thread.
    platform::SerialQueue purge{std::string(platform::kBundleIdentifier) + ".urlcache.purge"};
};

SharedSession& shared() {
    // Never destroyed: completions may still run while static objects are torn down.
    static platform::NoDestructor<SharedSession> shared;
    return *shared;
}

} // namespace

std::shared_ptr<platform::HttpSession> NSURLSession::defaultSession() { return shared().session; }

void NSURLSession::removeAllCachedResponses() {
    shared().purge.async([cache = shared().cache] { cache->removeAll(); });
}

} // namespace quro
