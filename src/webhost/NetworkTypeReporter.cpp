/*
 * Tells the page the current network kind and downlink through `respondToWebview`, using
 * pageScript entry points. `handleNetworkChanged` refreshes both properties on every call. It
 * fires onNetworkChanged only when the status differs from `lastNetworkStatus_`, which starts at
 * 0.
 */
#include "webhost/NetworkTypeReporter.h"

#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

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
        // Any status outside the three known cases maps to "unknown", e.g. 7.
        return "unknown";
    }
}

void NetworkTypeReporter::setConnectionProperties() {
    page_.respondToWebview(pageScript(pageEntry::connectionType,
                                      {jsStringLiteral(networkType(reachability_.currentReachabilityStatus()))}));
    double downlink = reachability_.currentMaxDownlinkSpeed();
    // The double's maximum stands for "no known limit" and is sent as Infinity.
    if (downlink == std::numeric_limits<double>::max())
        downlink = std::numeric_limits<double>::infinity();
    page_.respondToWebview(pageScript(pageEntry::connectionDownlinkMax, {jsNumberLiteral(downlink)}));
}

void NetworkTypeReporter::handleNetworkChanged() {
    setConnectionProperties();
    const std::int64_t status = reachability_.currentReachabilityStatus();
    // For example, two wifi reports in a row refresh the properties twice but send one event. A
    // first report of status 0 sends none.
    if (status == lastNetworkStatus_)
        return;
    lastNetworkStatus_ = status;
    page_.respondToWebview(pageScript(pageEntry::appHostOnNetworkChanged));
}

} // namespace quro
