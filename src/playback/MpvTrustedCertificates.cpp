/*
 * Turns the user's trust decisions for an https host into a file and per-file options the engine
 * can use. trustedCertificatesFor collects the PEM text of the trusted decisions for the address's
 * normalised host. certificateNameToVerify picks another name to check when none of those
 * certificates names the host. engineTrustFor writes the bundle to a per-host file under the
 * caches folder, and withEngineTrust adds that file and any other name as load options.
 * systemAuthoritiesFile finds the system authorities bundle that engineTrustFor joins in front of
 * the trusted certificates.
 */
#include "playback/MpvTrustedCertificates.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/UrlComponents.h"

#include <arpa/inet.h>
#include <glib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quro {
namespace {

constexpr std::string_view kCategory = "MpvTrustedCertificates";
// The decision status that means the user trusted the certificate.
constexpr std::int64_t kTrusted = 1;

/// The host of an "https" address; none for any other address.
std::optional<std::string> httpsHost(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    std::optional<std::string> host;
    const char* scheme = g_uri_get_scheme(uri);
    // The scheme is compared ignoring ASCII case, and the host is normalised the same way as
    // decision hosts, so the two compare equal.
    if (scheme && g_ascii_strcasecmp(scheme, "https") == 0 && g_uri_get_host(uri))
        host = platform::TrustStore::normalizedHost(g_uri_get_host(uri));
    g_uri_unref(uri);
    return host;
}

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    // A missing or unreadable file gives empty text, which engineTrustFor sees as different from
    // any non-empty bundle.
    text << in.rdbuf();
    return text.str();
}

using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;

std::vector<X509Pointer> certificatesIn(const std::string& pem) {
    std::vector<X509Pointer> certificates;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // Every certificate in the PEM text is read in order until no more can be read.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate, X509_free);
    return certificates;
}

bool names(X509* certificate, const std::string& host) {
    // The host matches either as a host name or as an IP address literal.
    return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1 ||
           X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
}

/// Host names and addresses only: the engine checks the server against it.
bool isHostName(const std::string& name) {
    // 253 is the longest textual DNS name, and ':' admits IPv6 address text. A wildcard such as
    // "*.example.com" is rejected.
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

std::string textOf(const ASN1_STRING* text) {
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer that is freed below. A failed conversion gives an
    // empty name, which isHostName rejects.
    const int length = ASN1_STRING_to_UTF8(&utf8, text);
    if (length < 0)
        return {};
    std::string result(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return result;
}

std::string addressText(const ASN1_OCTET_STRING* address) {
    const int length = ASN1_STRING_length(address);
    // Only 4-byte (IPv4) and 16-byte (IPv6) values become text; any other length gives an empty
    // name.
    if (length != 4 && length != 16)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(address), text, sizeof text) ? text : "";
}

/// The certificate's names in the order they are tried.
std::vector<std::string> namesOf(X509* certificate) {
    std::vector<std::string> dns;
    std::vector<std::string> addresses;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    const Names alternatives(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    for (int index = 0; alternatives && index < sk_GENERAL_NAME_num(alternatives.get()); ++index) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), index);
        if (name->type == GEN_DNS)
            dns.push_back(textOf(name->d.dNSName));
        else if (name->type == GEN_IPADD)
            addresses.push_back(addressText(name->d.iPAddress));
    }
    // The order is DNS names, then addresses, then the subject's first common name;
    // certificateNameToVerify takes the first of these that isHostName accepts.
    dns.insert(dns.end(), addresses.begin(), addresses.end());
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0)
        dns.push_back(textOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index))));
    return dns;
}

std::string lengthQuoted(const std::string& value) {
    // For example, "a,b" becomes "%3%a,b": the length prefix makes the engine take the value's
    // characters literally.
    return "%" + std::to_string(value.size()) + "%" + value;
}

} // namespace

std::optional<std::string> certificateNameToVerify(const std::string& host, const std::string& pem) {
    const auto certificates = certificatesIn(pem);
    // When there is no certificate, or any certificate already names the host, the ordinary host
    // check will pass, so no other name is needed.
    if (certificates.empty() ||
        std::any_of(certificates.begin(), certificates.end(), [&](const auto& each) { return names(each.get(), host); }))
        return std::nullopt;
    // Only the first certificate's names are considered.
    for (const auto& name : namesOf(certificates.front().get()))
        if (isHostName(name))
            return name;
    return std::nullopt;
}

std::string trustedCertificatesFor(const std::string& address, const std::vector<platform::HostTrustDecision>& decisions) {
    const auto host = httpsHost(address);
    if (!host)
        return {};
    std::string bundle;
    for (const auto& decision : decisions)
        if (decision.status == kTrusted && platform::TrustStore::normalizedHost(decision.host) == *host)
            bundle += decision.certificatePem;
    return bundle;
}

MpvLoad withEngineTrust(MpvLoad load, const std::optional<EngineTrust>& trust) {
    if (!trust)
        return load;
    // The options are appended after the load's own and apply to this one file only.
    load.options.emplace_back("tls-ca-file", trust->caFile.string());
    if (trust->verifyHost)
        load.options.emplace_back("stream-lavf-o", "verifyhost=" + lengthQuoted(*trust->verifyHost));
    return load;
}

std::optional<std::filesystem::path> systemAuthoritiesFile() {
    std::vector<std::filesystem::path> candidates;
    // Candidates in order of preference: the file named by OpenSSL's environment variable, then
    // OpenSSL's built-in default, then a common fixed path.
    if (const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env()); fromEnvironment && *fromEnvironment)
        candidates.emplace_back(fromEnvironment);
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    for (const auto& candidate : candidates) {
        // The error_code overload means a candidate that cannot be inspected is skipped instead of
        // throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

std::optional<EngineTrust> engineTrustFor(const std::string& address,
                                          const std::optional<std::filesystem::path>& systemAuthorities) {
    const auto host = httpsHost(address);
    if (!host)
        return std::nullopt;
    const std::string trusted = trustedCertificatesFor(address, platform::TrustStore::hostDecisions());
    if (trusted.empty())
        return std::nullopt;
    auto verifyHost = certificateNameToVerify(*host, trusted);
    // The engine reads this file instead of the system's authorities, so it carries them too,
    // unless the check is moved to another name.
    std::string bundle = systemAuthorities && !verifyHost ? contentOf(*systemAuthorities) : std::string();
    // This ensures the trusted PEM text starts on its own line after the system bundle.
    if (!bundle.empty() && bundle.back() != '\n')
        bundle += '\n';
    bundle += trusted;
    // The mutex serialises the read, compare and write of the per-host file when several threads
    // call this at once.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::error_code error;
    const auto folder = platform::DataRoot::caches() / "trusted-certificates";
    platform::createPrivateFolders(folder, error);
    const auto file = folder / (platform::UrlComponents::percentEncodePathSegment(*host) + ".pem");
    // The file is written only when its content changed, so repeated loads for the same host leave
    // it alone. The result of createPrivateFolders is not checked; a missing folder shows up as a
    // write failure, and the trust is then dropped.
    if (contentOf(file) != bundle)
        if (const auto failure = platform::writeFileAtomically(file, bundle)) {
            log("Cannot write " + file.string() + ": " + failure.message(), kCategory);
            return std::nullopt;
        }
    return EngineTrust{file, std::move(verifyHost)};
}

} // namespace quro
