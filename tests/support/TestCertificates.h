// Certificates made on the spot for TLS tests: self-signed servers, private authorities, leaves.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace quro::platform {
class Certificate;
}

namespace quro::testing {

/// `ed25519` keys have no external form that trust decisions could be stored under.
enum class KeyKind { ec, rsa, ed25519 };

/// A certificate with its private key.
struct TestIdentity {
    std::shared_ptr<x509_st> certificate;
    std::shared_ptr<evp_pkey_st> key;

    std::string certificatePem() const;
};

std::shared_ptr<evp_pkey_st> makeKey(KeyKind kind = KeyKind::ec);

/// A self-signed server certificate (not an authority) for the subject alternative names, written
/// as OpenSSL writes them ("IP:127.0.0.1", "DNS:localhost"). `key` is made when not given.
TestIdentity makeSelfSigned(const std::vector<std::string>& subjectAltNames, std::shared_ptr<evp_pkey_st> key = nullptr,
                            const std::string& commonName = "Quro Test Server");

/// A self-signed certificate authority.
TestIdentity makeAuthority(const std::string& commonName, KeyKind kind = KeyKind::ec);

/// A server certificate signed by `issuer`.
TestIdentity makeLeaf(const TestIdentity& issuer, const std::vector<std::string>& subjectAltNames);

/// The identity's certificate as the trust code sees it.
platform::Certificate certificateOf(const TestIdentity& identity);

/// The names a loopback server answers to.
inline const std::vector<std::string> kLoopbackNames = {"IP:127.0.0.1", "DNS:localhost"};

} // namespace quro::testing
