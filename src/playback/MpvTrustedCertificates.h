// The server certificates the user trusted, handed to the engine one load at a time: the engine's
// TLS check then accepts those certificates for that load besides the system's authorities, so a
// server that moves to a public certificate, or redirects elsewhere, still plays.
#pragma once

#include "platform/TrustStore.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// The PEM text of every certificate trusted (status 1) for the host of an "https" `address`,
/// hosts compared as the trust store compares them; empty for any other address, and for a host
/// without such a decision.
std::string trustedCertificatesFor(const std::string& address, const std::vector<platform::HostTrustDecision>& decisions);

/// `command` with the per-file option "tls-ca-file" naming `caFile` when `command` is a
/// "loadfile" (name, address, optional flags and per-file options as the engine takes them) and
/// `caFile` is given; the flags default to "replace". The file name is length-quoted, so that no
/// character of it can end the option. Any other command comes back as given.
std::vector<std::string> withTlsCaFile(std::vector<std::string> command, const std::optional<std::filesystem::path>& caFile);

/// The system's bundle of certificate authorities: the file OpenSSL reads by default ($SSL_CERT_FILE
/// when set), else Debian's; none when neither exists.
std::optional<std::filesystem::path> systemAuthoritiesFile();

/// The file the engine verifies the load of `address` with: the authorities of `systemAuthorities`
/// followed by the certificates trusted for the host of `address`, written (atomically, mode 0600)
/// under DataRoot::caches()/"trusted-certificates" when its content changed. None when nothing is
/// trusted for that host (the engine then uses the system's authorities alone) or the file cannot
/// be written (logged). Reads the trust store and the bundle on every call. Thread-safe.
std::optional<std::filesystem::path> trustedCertificateFileFor(
    const std::string& address, const std::optional<std::filesystem::path>& systemAuthorities = systemAuthoritiesFile());

} // namespace quro
