// The user's trust decisions about server certificates, keyed by the certificate's public key.
#pragma once

#include "platform/ServerTrust.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// Decisions: 0 undecided (nothing stored), 1 trusted, 2 rejected. They are stored under the
/// public-key text of a certificate, so that certificates sharing a key pair share a decision,
/// in the trust store of their own (DATA/trust.json), which the page cannot write.
///
/// The web-view host asks the user and records the answer for the last certificate of the chain;
/// this class never asks. No fields; one process-wide instance; thread-safe.
class CertificateManager {
public:
    static constexpr std::int64_t undecided = 0;
    static constexpr std::int64_t trusted = 1;
    static constexpr std::int64_t rejected = 2;

    static CertificateManager& defaultManager();

    /// The stored status; 0 when none is stored, 2 when the certificate yields no public-key text.
    std::int64_t getTrustStatusForCertificate(const platform::Certificate& certificate, const platform::ServerTrust* trust);

    /// Stores `status` under the certificate's public-key text; stores nothing when there is none.
    void setTrustStatus(std::int64_t status, const platform::Certificate& forCertificate, const platform::ServerTrust* trust);

    /// Base64 (padded, no line breaks) of the key's external representation; none when the
    /// certificate has no readable key or the key no such form. `orTrust` is not used.
    std::optional<std::string> publicKeyforCertificate(const platform::Certificate& certificate,
                                                       const platform::ServerTrust* orTrust);

    /// The key's bytes in its external representation, or none. No keychain is involved here:
    /// the bytes come straight from the key. The trust check does not use it.
    std::optional<std::vector<std::uint8_t>> getPublicKeyDataFromKeyRef(std::optional<platform::PublicKey> key);

private:
    CertificateManager() = default;
};

} // namespace quro
