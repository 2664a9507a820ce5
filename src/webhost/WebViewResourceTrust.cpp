/*
 * Watches every resource the web view loads for TLS failures and asks the check callback about the
 * server's certificate chain. When the answer is yes, the web context allows that certificate for
 * the host; either way, the page is told the decision by script. A shared State links the signal
 * handlers and pending answers to the owner. The owner's destructor sets its view to null, so late
 * answers do nothing.
 */
#include "webhost/WebViewResourceTrust.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <webkit2/webkit2.h>

#include <vector>

namespace quro {
namespace {

constexpr std::string_view kCategory = "WebViewResourceTrust";

std::string hostOf(const char* address) {
    // A null address, or one GLib cannot parse, gives an empty host, which failed() then ignores.
    GUri* uri = address ? g_uri_parse(address, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!uri)
        return {};
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    return host;
}

} // namespace

/// What the signal handlers and pending answers share; `view` (held) is null once the owner is gone.
struct WebViewResourceTrust::State {
    WebKitWebView* view = nullptr;
    Check check;
    RunScript runScript;

    void failed(const std::string& host, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                const std::shared_ptr<State>& self) {
        if (!view || host.empty() || !certificate)
            return;
        log("A request to " + host + " failed its certificate check", kCategory);
        // The certificate is held until the answer arrives, which may be after the signal returns.
        // The callback releases it whether or not the owner still exists.
        g_object_ref(certificate);
        check(serverTrustOf(certificate, host, errors), [self, host, certificate](bool accepted) {
            if (self->view) {
                if (accepted)
                    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(self->view),
                                                                      certificate, host.c_str());
                self->runScript(decisionScript(host, accepted));
            }
            g_object_unref(certificate);
        });
    }
};

WebViewResourceTrust::WebViewResourceTrust(WebKitWebView* view, Check check, RunScript runScript)
    : state_(std::make_shared<State>()) {
    state_->view = WEBKIT_WEB_VIEW(g_object_ref(view));
    state_->check = std::move(check);
    state_->runScript = std::move(runScript);
    // Each connection owns a heap copy of the shared_ptr, deleted by the destroy notify when the
    // connection goes. So State lives as long as any handler that can still fire.
    handler_ = g_signal_connect_data(
        view, "resource-load-started",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
            const auto& state = *static_cast<std::shared_ptr<State>*>(data);
            // Connected per resource when its load starts, so every resource's TLS failure signal
            // reaches failed().
            g_signal_connect_data(
                resource, "failed-with-tls-errors",
                G_CALLBACK(+[](WebKitWebResource* failing, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                               gpointer held) {
                    const auto& state = *static_cast<std::shared_ptr<State>*>(held);
                    state->failed(hostOf(webkit_web_resource_get_uri(failing)), certificate, errors, state);
                }),
                new std::shared_ptr<State>(state),
                +[](gpointer held, GClosure*) { delete static_cast<std::shared_ptr<State>*>(held); }, GConnectFlags(0));
        }),
        new std::shared_ptr<State>(state_),
        +[](gpointer held, GClosure*) { delete static_cast<std::shared_ptr<State>*>(held); }, GConnectFlags(0));
}

WebViewResourceTrust::~WebViewResourceTrust() {
    // Disposing of the view (its window destroyed) has dropped the handler already.
    if (g_signal_handler_is_connected(state_->view, handler_))
        g_signal_handler_disconnect(state_->view, handler_);
    g_object_unref(state_->view);
    // Answers still pending see null here and skip both the context and the script.
    state_->view = nullptr;
}

std::string WebViewResourceTrust::decisionScript(const std::string& host, bool accepted) {
    return pageScript(pageEntry::appHostOnCertificateDecision, {jsStringLiteral(host), accepted ? "true" : "false"});
}

platform::ServerTrust WebViewResourceTrust::serverTrustOf(GTlsCertificate* certificate, const std::string& host,
                                                          unsigned errors) {
    std::vector<platform::Certificate> chain;
    // Follows the issuer links up from the server certificate. A link whose PEM is missing or does
    // not parse is skipped; the walk goes on.
    for (GTlsCertificate* link = certificate; link; link = g_tls_certificate_get_issuer(link)) {
        gchar* pem = nullptr;
        g_object_get(link, "certificate-pem", &pem, nullptr);
        if (pem) {
            if (auto parsed = platform::Certificate::fromPem(pem))
                chain.push_back(*parsed);
            g_free(pem);
        }
    }
    // The flags are written as a number: unknown CA (1) plus bad identity (2) gives "TLS errors
    // 3".
    return platform::ServerTrust(std::move(chain), false, "TLS errors " + std::to_string(errors), host);
}

} // namespace quro
