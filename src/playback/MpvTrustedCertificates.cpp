#include "playback/MpvTrustedCertificates.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/UrlComponents.h"

#include <glib.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quro {
namespace {

constexpr std::string_view kCategory = "MpvTrustedCertificates";
constexpr std::int64_t kTrusted = 1;

/// The host of an "https" address; none for any other address.
std::optional<std::string> httpsHost(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    std::optional<std::string> host;
    const char* scheme = g_uri_get_scheme(uri);
    if (scheme && g_ascii_strcasecmp(scheme, "https") == 0 && g_uri_get_host(uri))
        host = platform::TrustStore::normalizedHost(g_uri_get_host(uri));
    g_uri_unref(uri);
    return host;
}

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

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

std::vector<std::string> withTlsCaFile(std::vector<std::string> command, const std::optional<std::filesystem::path>& caFile) {
    if (!caFile || command.size() < 2 || command[0] != "loadfile")
        return command;
    const std::string path = caFile->string();
    const std::string option = "tls-ca-file=%" + std::to_string(path.size()) + "%" + path;
    if (command.size() == 2)
        command.emplace_back("replace");
    if (command.size() == 3)
        command.push_back(option);
    else if (command[3].empty())
        command[3] = option;
    else
        command[3] += "," + option;
    return command;
}

std::optional<std::filesystem::path> systemAuthoritiesFile() {
    std::vector<std::filesystem::path> candidates;
    if (const char* fromEnvironment = std::getenv(X509_get_default_cert_file_env()); fromEnvironment && *fromEnvironment)
        candidates.emplace_back(fromEnvironment);
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> trustedCertificateFileFor(const std::string& address,
                                                               const std::optional<std::filesystem::path>& systemAuthorities) {
    const auto host = httpsHost(address);
    if (!host)
        return std::nullopt;
    const std::string trusted = trustedCertificatesFor(address, platform::TrustStore::hostDecisions());
    if (trusted.empty())
        return std::nullopt;
    // The engine reads this file instead of the system's authorities, so it carries them too.
    std::string bundle = systemAuthorities ? contentOf(*systemAuthorities) : std::string();
    if (!bundle.empty() && bundle.back() != '\n')
        bundle += '\n';
    bundle += trusted;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::error_code error;
    const auto folder = platform::DataRoot::caches() / "trusted-certificates";
    std::filesystem::create_directories(folder, error);
    const auto file = folder / (platform::UrlComponents::percentEncodePathSegment(*host) + ".pem");
    if (contentOf(file) == bundle)
        return file;
    if (const auto failure = platform::writeFileAtomically(file, bundle)) {
        log("Cannot write " + file.string() + ": " + failure.message(), kCategory);
        return std::nullopt;
    }
    return file;
}

} // namespace quro
