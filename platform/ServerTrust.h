// X.509 certificates, their public keys, and the outcome of checking a server's chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace quro::platform {

/// A public key taken from a certificate.
class PublicKey {
public:
    explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

    /// The key's bytes in the external form other systems also use for it: PKCS #1 RSAPublicKey
    /// for RSA, the uncompressed ANSI X9.63 point for elliptic-curve keys. None for other kinds.
    std::optional<std::vector<std::uint8_t>> externalRepresentation() const;

    evp_pkey_st* native() const { return key_.get(); }

private:
    std::shared_ptr<evp_pkey_st> key_;
};

/// One X.509 certificate; copies share the same immutable certificate.
class Certificate {
public:
    /// Takes one reference of `certificate` (the caller keeps its own).
    explicit Certificate(x509_st* certificate);

    static std::optional<Certificate> fromDer(std::string_view der);
    /// The first certificate of a PEM text.
    static std::optional<Certificate> fromPem(std::string_view pem);

    std::string der() const;
    /// One "CERTIFICATE" PEM block; empty when the certificate cannot be written.
    std::string pem() const;
    /// The subject as one line, for logs.
    std::string subjectSummary() const;
    /// None when the certificate carries no key that can be read.
    std::optional<PublicKey> copyKey() const;
    /// SHA-256 of the DER form as upper-case hex pairs joined by ":", as certificate viewers show it.
    std::string sha256Fingerprint() const;
    /// The start and end of the validity period as "YYYY-MM-DD HH:MM:SS UTC"; empty when unreadable.
    std::string notBefore() const;
    std::string notAfter() const;
    /// Whether `issuer`'s key verifies this certificate's signature (names are not compared).
    bool isSignedBy(const Certificate& issuer) const;

    x509_st* native() const { return certificate_.get(); }

private:
    std::shared_ptr<x509_st> certificate_;
};

/// What the TLS layer found when it checked a server's certificate chain against the trusted
/// anchors and the host name: the chain it built (the server's own certificate first; the last
/// one is the anchor reached, or the last certificate it could place when the chain stops short)
/// and whether the check passed.
class ServerTrust {
public:
    ServerTrust(std::vector<Certificate> chain, bool passed, std::string failureReason, std::string host);

    /// Whether the chain reaches a trusted anchor, every certificate is valid now, and the server
    /// certificate names `host()`. Answers what the TLS layer found; it does not check again.
    bool evaluate() const { return passed_; }

    std::size_t certificateCount() const { return chain_.size(); }
    /// `index` below `certificateCount()`.
    const Certificate& certificateAtIndex(std::size_t index) const { return chain_.at(index); }

    const std::string& host() const { return host_; }
    /// Why the check failed, for logs; empty when it passed.
    const std::string& failureReason() const { return failureReason_; }

private:
    std::vector<Certificate> chain_;
    bool passed_;
    std::string failureReason_;
    std::string host_;
};

/// Posted on the default notification center, on the thread of the connection, once a TLS
/// handshake that went on against the TLS check's verdict has ended: the server has then proved
/// that it holds the key of the chain's first certificate. The object is the ServerTrust.
inline constexpr std::string_view kServerTrustHandshakeDidCompleteNotification = "ServerTrustHandshakeDidComplete";

/// Standard base64 with padding and without line breaks.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

} // namespace quro::platform
