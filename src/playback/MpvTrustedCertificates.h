// The server certificates the user trusted, handed to the engine one load at a time: the engine's
// TLS check then accepts those certificates for that load besides the system's authorities, so a
// server that moves to a public certificate, or redirects elsewhere, still plays.
#pragma once

#include "platform/TrustStore.h"
#include "playback/MpvLoadCommand.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// The PEM text of every certificate trusted (status 1) for the host of an "https" `address`,
/// hosts compared as the trust store compares them; empty for any other address, and for a host
/// without such a decision.
std::string trustedCertificatesFor(const std::string& address, const std::vector<platform::HostTrustDecision>& decisions);

/// How the engine checks the server of one load.
struct EngineTrust {
    /// The certificates the engine verifies against.
    std::filesystem::path caFile;
    /// The name the server's certificate is checked for instead of the address's host: set when no
    /// trusted certificate names that host (a certificate made for the server's own name, reached by
    /// its address). `caFile` then holds the trusted certificates alone, so that no certificate of
    /// a public authority for that name passes.
    std::optional<std::string> verifyHost;

    bool operator==(const EngineTrust&) const = default;
};

/// A name from the first certificate in `pem` to check that server against, when no certificate
/// in `pem` names `host` itself (a DNS name, then an IP address, then the common name; wildcards and
/// anything that is no host name are passed over); none otherwise.
std::optional<std::string> certificateNameToVerify(const std::string& host, const std::string& pem);

/// `load` with the per-file options "tls-ca-file" naming the file of `trust`, and with the stream
/// option "verifyhost" when it has one (length-quoted inside that option, so that no character of
/// the name can end it), when `trust` is given; else `load` as given.
MpvLoad withEngineTrust(MpvLoad load, const std::optional<EngineTrust>& trust);

/// The system's bundle of certificate authorities: the file OpenSSL reads by default ($SSL_CERT_FILE
/// when set), else Debian's; none when neither exists.
std::optional<std::filesystem::path> systemAuthoritiesFile();

/// How the engine verifies the load of `address`: a file of the authorities of `systemAuthorities`
/// followed by the certificates trusted for the host of `address` (those alone when it has a
/// `verifyHost`), written (atomically, mode 0600) under DataRoot::caches()/"trusted-certificates"
/// when its content changed. None when nothing is trusted for that host (the engine then uses the
/// system's authorities alone) or the file cannot be written (logged). Reads the trust store and
/// the bundle on every call. Thread-safe.
std::optional<EngineTrust> engineTrustFor(const std::string& address,
                                          const std::optional<std::filesystem::path>& systemAuthorities = systemAuthoritiesFile());

} // namespace quro
