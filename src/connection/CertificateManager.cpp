/*
 * Keeps the user's per-host trust decisions for server certificates in the platform trust store,
 * keyed by a base64 text of each certificate's public key. getTrustStatus reads the decision for a
 * refused chain and may adopt an older host-less one. handshakeDidComplete is driven by a
 * notification that the singleton subscribes to on first use, and moves a stored decision on to a
 * renewed certificate with the same key. The setters only write decisions.
 */
#include "connection/CertificateManager.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/TrustStore.h"

namespace quro {

CertificateManager& CertificateManager::defaultManager() {
    // Never destroyed: HTTP sessions ask it while their threads run, until the process ends.
    static platform::NoDestructor<CertificateManager> instance(CertificateManager{});
    // The immediately invoked lambda runs once, on the first call, after the instance is built.
    // Its observer captures a raw pointer, which stays valid because the instance is never
    // destroyed.
    static const bool observing = [] {
        auto* manager = instance.get();
        manager->handshakeObserver_ = platform::NotificationCenter::defaultCenter().observe(
            std::string(platform::kServerTrustHandshakeDidCompleteNotification),
            [manager](const platform::Notification& notification) {
                // Notifications whose object is not a ServerTrust are ignored.
                if (const auto* trust = std::any_cast<platform::ServerTrust>(&notification.object))
                    manager->handshakeDidComplete(*trust);
            });
        return true;
    }();
    (void)observing;
    return *instance;
}

namespace {

/// Whether the chain's last certificate, the one an earlier decision was made for, signed the
/// certificate below it (itself, when it stands alone): a chain built by names alone may end in
/// any authority that its leaf merely names.
bool lastCertificateSignedTheOneBelow(const platform::ServerTrust& trust) {
    // Callers ensure that count is at least one. With a single certificate both indices are 0, so
    // the check becomes whether it signed itself.
    const std::size_t count = trust.certificateCount();
    const auto& last = trust.certificateAtIndex(count - 1);
    const auto& below = trust.certificateAtIndex(count >= 2 ? count - 2 : 0);
    return below.isSignedBy(last);
}

} // namespace

std::int64_t CertificateManager::getTrustStatus(const platform::ServerTrust& trust) {
    // An empty host is rejected as well, since every decision is bound to a host.
    if (trust.certificateCount() == 0 || trust.host().empty())
        return rejected;
    const platform::Certificate& server = trust.certificateAtIndex(0);
    auto key = publicKeyforCertificate(server, &trust);
    if (!key)
        return rejected;
    // A renewed certificate with the same key is handed on only once a handshake proved the key
    // (handshakeDidComplete): anyone can present a copy of the public key.
    if (auto stored = platform::TrustStore::hostDecision(trust.host(), *key))
        return stored->status;
    // The fallback applies only when the last certificate's key has a host-less entry in the store
    // and that certificate really signed the one below; otherwise the chain is undecided.
    auto lastKey = publicKeyforCertificate(trust.certificateAtIndex(trust.certificateCount() - 1), &trust);
    if (!lastKey || !platform::TrustStore::value(*lastKey) || !lastCertificateSignedTheOneBelow(trust))
        return undecided;
    // The record binds the server's key, host and certificate; the answer is the status that
    // adoptValue yields, or undecided when it yields none.
    return platform::TrustStore::adoptValue(*lastKey, {trust.host(), *key, undecided, server.pem()})
        .value_or(undecided);
}

void CertificateManager::handshakeDidComplete(const platform::ServerTrust& trust) {
    if (trust.certificateCount() == 0 || trust.host().empty())
        return;
    const platform::Certificate& server = trust.certificateAtIndex(0);
    const auto key = publicKeyforCertificate(server, &trust);
    if (!key)
        return;
    auto stored = platform::TrustStore::hostDecision(trust.host(), *key);
    const std::string pem = server.pem();
    // Without a stored decision there is nothing to hand on, and an unchanged certificate skips
    // the write.
    if (!stored || stored->certificatePem == pem)
        return;
    stored->certificatePem = pem;
    platform::TrustStore::setHostDecision(*stored);
}

void CertificateManager::setTrustStatus(std::int64_t status, const platform::ServerTrust& forTrust) {
    if (forTrust.certificateCount() == 0)
        return;
    // The host is forwarded as it is; the overload below stores nothing when it is empty.
    setTrustStatus(status, forTrust.certificateAtIndex(0), forTrust.host());
}

std::int64_t CertificateManager::getTrustStatusForCertificate(const platform::Certificate& certificate,
                                                              std::string_view host) {
    auto key = publicKeyforCertificate(certificate, nullptr);
    if (!key)
        return rejected;
    const auto stored = platform::TrustStore::hostDecision(host, *key);
    // Unlike getTrustStatus, this lookup never falls back to a host-less decision.
    return stored ? stored->status : undecided;
}

void CertificateManager::setTrustStatus(std::int64_t status, const platform::Certificate& forCertificate,
                                        std::string_view host) {
    auto key = publicKeyforCertificate(forCertificate, nullptr);
    if (!key || host.empty())
        return;
    platform::TrustStore::setHostDecision({std::string(host), *key, status, forCertificate.pem()});
}

std::optional<std::string> CertificateManager::publicKeyforCertificate(const platform::Certificate& certificate,
                                                                       const platform::ServerTrust*) {
    auto bytes = getPublicKeyDataFromKeyRef(certificate.copyKey());
    // An empty key representation also gives none, so callers treat the certificate as having no
    // key.
    if (!bytes || bytes->empty())
        return std::nullopt;
    return platform::base64Encode(*bytes);
}

std::optional<std::vector<std::uint8_t>> CertificateManager::getPublicKeyDataFromKeyRef(std::optional<platform::PublicKey> key) {
    if (!key)
        return std::nullopt;
    return key->externalRepresentation();
}

} // namespace quro
