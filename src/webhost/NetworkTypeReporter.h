// Tells the page what kind of network it is on: navigator.connection.type and downlinkMax, and
// AppHost.onNetworkChanged when the kind really changed.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/Reachability.h"

#include <cstdint>
#include <string_view>

namespace quro {

class NetworkTypeReporter {
public:
    /// Both must outlive the reporter.
    NetworkTypeReporter(WebViewMessageDelegate& page, const platform::Reachability& reachability);

    /// "none", "wifi", "cellular" for 0, 1, 2; "unknown" for anything else.
    static std::string_view networkType(std::int64_t status);

    /// Sends the type of the current status, then the downlink in megabits per second (six decimals), or
    /// Infinity when no limit is known.
    void setConnectionProperties();

    /// On a reachability change: `setConnectionProperties`, then AppHost.onNetworkChanged when the
    /// status differs from the last one seen (0 at the start).
    void handleNetworkChanged();

    std::int64_t lastNetworkStatus() const { return lastNetworkStatus_; }

private:
    WebViewMessageDelegate& page_;
    const platform::Reachability& reachability_;
    std::int64_t lastNetworkStatus_ = 0;
};

} // namespace quro
