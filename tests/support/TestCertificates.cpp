/*
 * Builds throwaway X.509 certificates and keys with OpenSSL for tests. makeKey generates an EC
 * P-256, RSA 2048 or Ed25519 key, and makeCertificate fills in a version 3 certificate with a
 * random serial, a validity window, a common name and extensions, then signs it. makeSelfSigned
 * and makeAuthority sign with the subject's own key, the first as a server certificate and the
 * second as an authority; makeLeaf signs a fresh key's certificate with the given authority's key.
 * Certificates and keys live in shared_ptrs whose deleters are the OpenSSL free functions.
 */
#include "support/TestCertificates.h"

#include "platform/ServerTrust.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quro::testing {

namespace {

// Each failure throws with the name of the step that failed.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// Comma-joined as the subject-alt-name config string takes it: two names become "first,second".
std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The signer is the context's issuer, so hash-derived identifiers point at it; for a
    // self-signed certificate it is the certificate itself.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // The extension is freed right after being added, so the certificate keeps no pointer to this
    // object.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

std::shared_ptr<X509> makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                                      EVP_PKEY* issuerKey, bool authority, const std::vector<std::string>& names) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* raw = certificate.get();
    // Version value 2 means X.509 version 3, the version that carries extensions.
    check(X509_set_version(raw, 2) == 1, "version");
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive when read as a DER integer.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw));
    BN_free(number);
    // Valid from an hour before now until a day after now.
    X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
    X509_gmtime_adj(X509_getm_notAfter(raw), 86400);
    X509_NAME* name = X509_get_subject_name(raw);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(raw, issuer ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(raw, subjectKey) == 1, "public key");
    X509* signer = issuer ? issuer : raw;
    // An authority gets critical CA:TRUE plus certificate-signing key usage; any other certificate
    // gets CA:FALSE and serverAuth extended usage.
    addExtension(raw, signer, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(raw, signer, NID_subject_key_identifier, "hash");
    if (authority)
        addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    else
        addExtension(raw, signer, NID_ext_key_usage, "serverAuth");
    if (!names.empty())
        addExtension(raw, signer, NID_subject_alt_name, join(names));
    // Ed25519 signs without a separate digest, so X509_sign must get null for it; every other key
    // kind signs with SHA-256.
    const EVP_MD* digest = EVP_PKEY_get_base_id(issuerKey) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    check(X509_sign(raw, issuerKey, digest) > 0, "signature");
    return certificate;
}

} // namespace

std::string TestIdentity::certificatePem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The PEM text stays in the memory BIO, and data points into it, so it is copied out before
    // the BIO is freed.
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::shared_ptr<evp_pkey_st> makeKey(KeyKind kind) {
    // Any kind other than ec or rsa yields an Ed25519 key.
    EVP_PKEY* key = kind == KeyKind::ec    ? EVP_EC_gen("P-256")
                    : kind == KeyKind::rsa ? EVP_RSA_gen(2048)
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    check(key != nullptr, "key");
    return {key, EVP_PKEY_free};
}

TestIdentity makeSelfSigned(const std::vector<std::string>& subjectAltNames, std::shared_ptr<evp_pkey_st> key,
                            const std::string& commonName) {
    // A null key is replaced by a fresh one from makeKey's default kind.
    if (!key)
        key = makeKey();
    auto certificate = makeCertificate(commonName, key.get(), nullptr, key.get(), false, subjectAltNames);
    return {certificate, key};
}

TestIdentity makeAuthority(const std::string& commonName, KeyKind kind) {
    auto key = makeKey(kind);
    auto certificate = makeCertificate(commonName, key.get(), nullptr, key.get(), true, {});
    return {certificate, key};
}

TestIdentity makeLeaf(const TestIdentity& issuer, const std::vector<std::string>& subjectAltNames) {
    auto key = makeKey();
    // The leaf always gets a fresh key and a fixed common name; the issuer's key signs it and its
    // subject becomes the issuer name.
    auto certificate = makeCertificate("Quro Test Leaf", key.get(), issuer.certificate.get(), issuer.key.get(), false,
                                       subjectAltNames);
    return {certificate, key};
}

platform::Certificate certificateOf(const TestIdentity& identity) {
    return platform::Certificate(identity.certificate.get());
}

} // namespace quro::testing
