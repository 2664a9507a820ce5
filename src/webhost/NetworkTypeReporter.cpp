#include "webhost/NetworkTypeReporter.h"

#include "platform/NumberText.h"

#include <limits>
#include <string>

namespace quro {

NetworkTypeReporter::NetworkTypeReporter(WebViewMessageDelegate& page, const platform::Reachability& reachability)
    : page_(page)
    , reachability_(reachability) {}

std::string_view NetworkTypeReporter::networkType(std::int64_t status) {
    switch (status) {
    case platform::NotReachable:
        return "none";
    case platform::ReachableViaWiFi:
        return "wifi";
    case platform::ReachableViaWWAN:
        return "cellular";
    default:
        return "unknown";
    }
}

void NetworkTypeReporter::setConnectionProperties() {
    page_.respondToWebview("navigator.connection.type = '" +
                           std::string(networkType(reachability_.currentReachabilityStatus())) + "';");
    const double downlink = reachability_.currentMaxDownlinkSpeed();
    if (downlink == std::numeric_limits<double>::max()) {
        page_.respondToWebview("navigator.connection.downlinkMax = Infinity;");
        return;
    }
    page_.respondToWebview("navigator.connection.downlinkMax = " + platform::fixedNumberText(downlink, 6) + ";");
}

void NetworkTypeReporter::handleNetworkChanged() {
    setConnectionProperties();
    const std::int64_t status = reachability_.currentReachabilityStatus();
    if (status == lastNetworkStatus_)
        return;
    lastNetworkStatus_ = status;
    page_.respondToWebview("if (self.AppHost){AppHost.onNetworkChanged();}");
}

} // namespace quro
