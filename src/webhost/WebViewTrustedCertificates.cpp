/*
 * Hands trusted host-bound certificates from the trust store to a WebKit context, first those
 * already stored and then each one announced by a notification. The context reference lives in a
 * shared `Target`, which the notification closure and every queued main-queue hand-over also hold,
 * so the context outlives those hand-overs. The destructor drops the observer and clears `live`,
 * so hand-overs still waiting in the queue return without touching WebKit.
 */
#include "webhost/WebViewTrustedCertificates.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/TrustStore.h"

#include <webkit2/webkit2.h>

namespace quro {
namespace {

constexpr std::string_view kCategory = "WebViewTrustedCertificates";
constexpr std::int64_t kTrusted = 1;

} // namespace

/// The context, shared with queued hand-overs, which do nothing once the owner is gone.
struct WebViewTrustedCertificates::Target {
    // Takes its own reference, released in the destructor, so a hand-over still queued after the
    // owner is gone never points at a freed context.
    explicit Target(WebKitWebContext* context) : context(WEBKIT_WEB_CONTEXT(g_object_ref(context))) {}
    ~Target() { g_object_unref(context); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    void allow(const platform::HostTrustDecision& decision) {
        // Skips decisions that are not in the trusted status, that carry no host, or that arrive
        // after the owner was destroyed.
        if (decision.status != kTrusted || decision.host.empty() || !live)
            return;
        GError* error = nullptr;
        // A length of -1 tells GLib the PEM text is NUL-terminated.
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(decision.certificatePem.c_str(), -1, &error);
        if (!certificate) {
            // GLib may leave `error` unset or without a message, so both are checked before the
            // text is used; the error is freed after logging.
            log("Cannot read the certificate trusted for " + decision.host + ": " +
                    (error && error->message ? error->message : "unknown error"),
                kCategory);
            if (error)
                g_error_free(error);
            return;
        }
        // WebKit takes its own hold on the certificate for this host only, so the local reference
        // is dropped right after.
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, decision.host.c_str());
        g_object_unref(certificate);
    }

    WebKitWebContext* context;
    // Read and written only on the main thread: cleared by the destructor and checked by each
    // queued hand-over.
    bool live = true;
};

WebViewTrustedCertificates::WebViewTrustedCertificates(WebKitWebContext* context)
    : target_(std::make_shared<Target>(context)) {
    // Observed first, so that a decision stored while the list is read is not missed.
    observer_ = platform::NotificationCenter::defaultCenter().observe(
        std::string(platform::kTrustDecisionDidChangeNotification),
        [target = target_](const platform::Notification& notification) {
            // The pointer form of `any_cast` yields null for an object of another type, and such
            // notifications are ignored instead of throwing.
            const auto* decision = std::any_cast<platform::HostTrustDecision>(&notification.object);
            if (!decision || decision->status != kTrusted)
                return;
            // The decision is copied into the closure, since the notification may be gone by the
            // time the main queue runs it.
            platform::MainQueue::async([target, decision = *decision] { target->allow(decision); });
        });
    for (const auto& decision : platform::TrustStore::hostDecisions())
        target_->allow(decision);
}

WebViewTrustedCertificates::~WebViewTrustedCertificates() {
    // Resetting the observer first stops new hand-overs from being queued; clearing `live` then
    // disarms those already waiting.
    observer_.reset();
    target_->live = false;
}

} // namespace quro
