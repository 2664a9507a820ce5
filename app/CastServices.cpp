#include "ApplicationServices.h"

#include "connection/AppSettings.h"
#include "platform/CastContext.h"
#include "playback/ChromecastSession.h"

namespace quro {

std::shared_ptr<PageCasting> ApplicationServices::startCasting(MyMainViewController& host) {
    if (!platform::CastContext::isSharedInstanceSet()) {
        platform::CastContext::Options options;
        options.receiverApplicationId = AppSettings().castReceiverApplicationId();
        platform::CastContext::setSharedInstanceWithOptions(std::move(options));
        // The host is never destroyed; the session holds it weakly through this borrowed owner.
        pageForCasting_ = std::shared_ptr<MyMainViewController>(&host, [](MyMainViewController*) {});
        ChromecastSession::setSharedPage(pageForCasting_);
    }
    casting_ = ChromecastSession::sharedManager();
    return casting_;
}

} // namespace quro
