// Hands the server certificates the user trusted to the web view's network layer, so that the
// page's own requests (fetch, XHR, media) reach those servers too.
#pragma once

#include "platform/NotificationCenter.h"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quro {

/// On construction hands every trusted host-bound decision of the trust store (its server
/// certificate, for its host alone) to `context`, then every one stored later
/// (kTrustDecisionDidChangeNotification, from any thread; handed on the main thread while this
/// object lives). Every other certificate error still fails the request. WebKit cannot take a
/// certificate back: a decision changed to "rejected" holds for the web view from the next start.
///
/// Made and destroyed on the main thread.
class WebViewTrustedCertificates {
public:
    explicit WebViewTrustedCertificates(WebKitWebContext* context);
    ~WebViewTrustedCertificates();
    WebViewTrustedCertificates(const WebViewTrustedCertificates&) = delete;
    WebViewTrustedCertificates& operator=(const WebViewTrustedCertificates&) = delete;

private:
    struct Target;
    std::shared_ptr<Target> target_;
    platform::ObserverToken observer_;
};

} // namespace quro
