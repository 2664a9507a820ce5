#include "CastServices.h"

#include "connection/AppSettings.h"
#include "platform/CastContext.h"
#include "playback/ChromecastSession.h"

namespace quro {

std::shared_ptr<PageCasting> startCastServices(MyMainViewController& host) {
    if (!platform::CastContext::isSharedInstanceSet()) {
        platform::CastContext::Options options;
        options.receiverApplicationId = AppSettings().castReceiverApplicationId();
        platform::CastContext::setSharedInstanceWithOptions(std::move(options));
        // The host lives as long as the process; the session holds it weakly through this owner.
        static const std::shared_ptr<MyMainViewController> page(&host, [](MyMainViewController*) {});
        ChromecastSession::setSharedPage(page);
    }
    return ChromecastSession::sharedManager();
}

} // namespace quro
