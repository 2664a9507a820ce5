#include "connection/CertificateManager.h"

#include "platform/Log.h"
#include "platform/TrustStore.h"

namespace quro {

CertificateManager& CertificateManager::defaultManager() {
    static CertificateManager* instance = new CertificateManager();
    return *instance;
}

std::int64_t CertificateManager::getTrustStatusForCertificate(const platform::Certificate& certificate,
                                                              const platform::ServerTrust* trust) {
    auto key = publicKeyforCertificate(certificate, trust);
    if (!key)
        return rejected;
    return platform::TrustStore::value(*key).value_or(undecided);
}

void CertificateManager::setTrustStatus(std::int64_t status, const platform::Certificate& forCertificate,
                                        const platform::ServerTrust* trust) {
    auto key = publicKeyforCertificate(forCertificate, trust);
    if (!key)
        return;
    platform::TrustStore::setValue(*key, status);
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
