/*
 * Wraps OpenSSL certificates and keys in reference-counted handles and turns them into DER, PEM,
 * fingerprint and date text. Each Certificate holds one X509 reference, which the shared pointer
 * releases with X509_free, so copies share one certificate. The parse functions pass their own
 * reference to the constructor, which takes another, and then drop theirs. ServerTrust only keeps
 * the chain and the verdict it is given, and base64Encode uses OpenSSL's block encoder.
 */
#include "platform/ServerTrust.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace quro::platform {

namespace {

// The deleter drops exactly one reference, so the handle owns only the reference it was given.
std::shared_ptr<x509_st> adopt(X509* certificate) { return {certificate, X509_free}; }

} // namespace

std::optional<std::vector<std::uint8_t>> PublicKey::externalRepresentation() const {
    EVP_PKEY* key = key_.get();
    if (!key)
        return std::nullopt;
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC)
        return std::nullopt;
    // Works on a duplicate, so setting the conversion format below leaves the shared key, seen by
    // every copy of this PublicKey, as it was.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> copy(EVP_PKEY_dup(key), EVP_PKEY_free);
    if (!copy)
        return std::nullopt;
    // A certificate may carry a compressed point; the external form is always the uncompressed one.
    if (type == EVP_PKEY_EC &&
        EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
        return std::nullopt;
    unsigned char* out = nullptr;
    // For RSA this yields the PKCS #1 RSAPublicKey structure and for EC the encoded point; OpenSSL
    // allocates `out`, which is freed once copied.
    const int length = i2d_PublicKey(copy.get(), &out);
    if (length <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

Certificate::Certificate(x509_st* certificate) {
    // Adds the reference that adopt's deleter later drops, so the caller's own reference stays
    // valid.
    X509_up_ref(certificate);
    certificate_ = adopt(certificate);
}

std::optional<Certificate> Certificate::fromDer(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 parses one certificate and advances the cursor past it; bytes after it are ignored.
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!parsed)
        return std::nullopt;
    Certificate certificate(parsed);
    // The constructor took its own reference; this drops the one d2i_X509 returned, leaving the
    // Certificate as the only owner.
    X509_free(parsed);
    return certificate;
}

std::optional<Certificate> Certificate::fromPem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return std::nullopt;
    // Only the first certificate block of the text is read; later blocks are ignored.
    X509* parsed = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!parsed)
        return std::nullopt;
    Certificate certificate(parsed);
    X509_free(parsed);
    return certificate;
}

std::string Certificate::der() const {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate_.get(), &out);
    if (length <= 0)
        return {};
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
}

std::string Certificate::pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate_.get()) != 1)
        return {};
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed
    // on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string Certificate::subjectSummary() const {
    // With a null buffer OpenSSL allocates the line, which is freed after copying.
    char* line = X509_NAME_oneline(X509_get_subject_name(certificate_.get()), nullptr, 0);
    if (!line)
        return {};
    std::string text(line);
    OPENSSL_free(line);
    return text;
}

std::optional<PublicKey> Certificate::copyKey() const {
    // X509_get_pubkey returns a new reference, which the shared pointer releases with
    // EVP_PKEY_free.
    EVP_PKEY* key = X509_get_pubkey(certificate_.get());
    if (!key)
        return std::nullopt;
    return PublicKey(std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free));
}

std::string Certificate::sha256Fingerprint() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate_.get(), EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        // Two digits per byte, high nibble first: bytes 0xAB, 0x01 give "AB:01"; a 32-byte SHA-256
        // digest gives 95 characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

namespace {

std::string utcText(const ASN1_TIME* time) {
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[32];
    // strftime answers 0 when the text does not fit; the 23 characters of this format fit in 32.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return {};
    return text;
}

} // namespace

std::string Certificate::notBefore() const { return utcText(X509_get0_notBefore(certificate_.get())); }

std::string Certificate::notAfter() const { return utcText(X509_get0_notAfter(certificate_.get())); }

bool Certificate::isSignedBy(const Certificate& issuer) const {
    // X509_get0_pubkey borrows the key without a new reference, so nothing is freed; X509_verify
    // answers 1 only for a good signature.
    EVP_PKEY* key = X509_get0_pubkey(issuer.native());
    return key && X509_verify(certificate_.get(), key) == 1;
}

ServerTrust::ServerTrust(std::vector<Certificate> chain, bool passed, std::string failureReason, std::string host)
    : chain_(std::move(chain))
    , passed_(passed)
    , failureReason_(std::move(failureReason))
    , host_(std::move(host)) {}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty())
        return {};
    // Four characters per started group of three bytes, plus one for the NUL EVP_EncodeBlock
    // writes: 4 bytes need 4*2+1 = 9.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    // Drops the NUL: the returned length counts only encoded characters, 8 in that example.
    text.resize(static_cast<std::size_t>(length));
    return text;
}

} // namespace quro::platform
