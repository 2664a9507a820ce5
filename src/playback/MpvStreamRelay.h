// Streams the engine cannot check by the certificate the user trusted. The engine's TLS layer
// verifies names only: it matches a common name for a host name but never for an address, and
// cannot ignore names, so a certificate whose subjectAltName names no host (as a plain
// `openssl req -x509` makes it) is refused whatever the user decided. Such loads go through a
// loopback relay that accepts, for the host, exactly the certificates the user trusted for it.
#pragma once

#include "platform/StreamRelay.h"
#include "platform/TrustStore.h"

#include <memory>
#include <string>
#include <vector>

namespace quro {

/// Whether the load of `address` needs the relay: an "https" address whose host has certificates
/// trusted (status 1) in `decisions`, none of which names a host or an address in its
/// subjectAltName.
bool needsStreamRelay(const std::string& address, const std::vector<platform::HostTrustDecision>& decisions);

/// A relay that accepts a server certificate for a host only while the user's decision for that
/// host and that certificate's key is "trusted".
std::unique_ptr<platform::StreamRelay> makeTrustedStreamRelay();

} // namespace quro
