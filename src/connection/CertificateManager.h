// The user's trust decisions about server certificates, each bound to a server certificate and
// the host it was made for.
#pragma once

#include "platform/NotificationCenter.h"
#include "platform/ServerTrust.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// Decisions: 0 undecided (nothing stored), 1 trusted, 2 rejected. A decision is stored for the
/// server's own certificate (the first of the chain) and the host it was made for, under the
/// certificate's public-key text, so that a renewed certificate with the same key pair keeps it;
/// it never covers another host, nor another certificate under the same authority. Decisions live
/// in the trust store of their own (DATA/trust.json), which the page cannot write; every new one
/// is announced by that store (kTrustDecisionDidChangeNotification), with the certificate, for the
/// layers that make their own connections.
///
/// Earlier builds stored a decision for the last certificate of the chain, without a host. Such a
/// decision is still read for a chain that ends in that certificate when that certificate really
/// signed the one below it (itself, alone), and is then bound to that chain's server certificate
/// and host and removed, so that it serves that one host only.
///
/// The certificate stored with a decision changes only after a handshake proved its key: a renewed
/// certificate with the same key is read under the decision at once, and handed on once a
/// connection to it completed (kServerTrustHandshakeDidCompleteNotification).
///
/// The web-view host asks the user and records the answer; this class never asks. One
/// process-wide instance; thread-safe.
class CertificateManager {
public:
    static constexpr std::int64_t undecided = 0;
    static constexpr std::int64_t trusted = 1;
    static constexpr std::int64_t rejected = 2;

    static CertificateManager& defaultManager();

    /// The decision for a chain the TLS check refused: the one stored for its server certificate
    /// and host, else an earlier host-less one for its last certificate (bound as said above).
    /// 2 when the chain is empty or its server certificate yields no public-key text.
    std::int64_t getTrustStatus(const platform::ServerTrust& trust);
    /// Stores `status` for the trust's server certificate and host (nothing for an empty chain).
    void setTrustStatus(std::int64_t status, const platform::ServerTrust& forTrust);

    /// The status stored for `certificate` as the server certificate of `host`; 0 when none is
    /// stored, 2 when the certificate yields no public-key text.
    std::int64_t getTrustStatusForCertificate(const platform::Certificate& certificate, std::string_view host);

    /// Stores `status` for `forCertificate` as the server certificate of `host`; stores nothing
    /// when the certificate yields no public-key text or the host is empty.
    void setTrustStatus(std::int64_t status, const platform::Certificate& forCertificate, std::string_view host);

    /// A handshake with the trust's server completed: the stored decision for its host and key
    /// takes this server certificate, when it is another one with that key.
    void handshakeDidComplete(const platform::ServerTrust& trust);

    /// Base64 (padded, no line breaks) of the key's external representation; none when the
    /// certificate has no readable key or the key no such form. `orTrust` is not used.
    std::optional<std::string> publicKeyforCertificate(const platform::Certificate& certificate,
                                                       const platform::ServerTrust* orTrust);

    /// The key's bytes in its external representation, or none. No keychain is involved here:
    /// the bytes come straight from the key. The trust check does not use it.
    std::optional<std::vector<std::uint8_t>> getPublicKeyDataFromKeyRef(std::optional<platform::PublicKey> key);

private:
    CertificateManager() = default;

    platform::ObserverToken handshakeObserver_;
};

} // namespace quro
