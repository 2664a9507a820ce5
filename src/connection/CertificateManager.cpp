#include "connection/CertificateManager.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/TrustStore.h"

namespace quro {

CertificateManager& CertificateManager::defaultManager() {
    // Never destroyed: HTTP sessions ask it while their threads run, until the process ends.
    static platform::NoDestructor<CertificateManager> instance(CertificateManager{});
    return *instance;
}

std::int64_t CertificateManager::getTrustStatus(const platform::ServerTrust& trust) {
    if (trust.certificateCount() == 0 || trust.host().empty())
        return rejected;
    const platform::Certificate& server = trust.certificateAtIndex(0);
    auto key = publicKeyforCertificate(server, &trust);
    if (!key)
        return rejected;
    if (auto stored = platform::TrustStore::hostDecision(trust.host(), *key)) {
        // A renewed certificate with the same key: the other layers must be handed the new one.
        const std::string pem = server.pem();
        if (stored->certificatePem != pem) {
            stored->certificatePem = pem;
            platform::TrustStore::setHostDecision(*stored);
        }
        return stored->status;
    }
    auto lastKey = publicKeyforCertificate(trust.certificateAtIndex(trust.certificateCount() - 1), &trust);
    if (!lastKey)
        return undecided;
    return platform::TrustStore::adoptValue(*lastKey, {trust.host(), *key, undecided, server.pem()})
        .value_or(undecided);
}

void CertificateManager::setTrustStatus(std::int64_t status, const platform::ServerTrust& forTrust) {
    if (forTrust.certificateCount() == 0)
        return;
    setTrustStatus(status, forTrust.certificateAtIndex(0), forTrust.host());
}

std::int64_t CertificateManager::getTrustStatusForCertificate(const platform::Certificate& certificate,
                                                              std::string_view host) {
    auto key = publicKeyforCertificate(certificate, nullptr);
    if (!key)
        return rejected;
    const auto stored = platform::TrustStore::hostDecision(host, *key);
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
