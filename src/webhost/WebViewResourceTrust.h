// The page's own requests (fetch, pictures, media) to a server whose certificate the TLS check
// refused: the user decides once, and the page hears the outcome so that it can go on or say why not.
//
//     WebViewResourceTrust trust(view,
//         [&](const platform::ServerTrust& t, std::function<void(bool)> done) { question.checkValidityOfServerTrust(t, done); },
//         [&](const std::string& script) { host.respondToWebview(script); });
#pragma once

#include "platform/ServerTrust.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GTlsCertificate GTlsCertificate;

namespace quro {

/// Watches every resource `view` loads. When one fails for its certificate, `check` decides about
/// the chain the TLS layer presented, for the host of the resource's address (the user's stored
/// decision, or the user's answer). An accepted certificate is handed to the web view for that host
/// alone, so that the page's next request there goes through. Either way the page is told through
/// its entry point `decisionScript`, run by `runScript`.
///
/// Made, used and destroyed on the main thread; answers that come after destruction do nothing.
class WebViewResourceTrust {
public:
    using Check = std::function<void(const platform::ServerTrust& trust, std::function<void(bool accepted)> completion)>;
    using RunScript = std::function<void(const std::string& script)>;

    WebViewResourceTrust(WebKitWebView* view, Check check, RunScript runScript);
    ~WebViewResourceTrust();
    WebViewResourceTrust(const WebViewResourceTrust&) = delete;
    WebViewResourceTrust& operator=(const WebViewResourceTrust&) = delete;

    /// The page's entry point for a decision about the certificate of `host`:
    /// AppHost.onCertificateDecision(host, accepted), when the page defines it.
    static std::string decisionScript(const std::string& host, bool accepted);

    /// The chain as the TLS layer handed it over, server certificate first, as a trust that
    /// failed its check for `host`.
    static platform::ServerTrust serverTrustOf(GTlsCertificate* certificate, const std::string& host,
                                               unsigned errors);

private:
    struct State;
    std::shared_ptr<State> state_;
    unsigned long handler_ = 0;
};

} // namespace quro
