/*
 * Decides for each load whether the loopback relay is needed, and builds that relay.
 * needsStreamRelay passes each trust decision alone to trustedCertificatesFor, so only a trusted
 * decision for the address's https host yields PEM text, which namesAnyHost then inspects.
 * makeTrustedStreamRelay gives the relay a check that asks CertificateManager about each server
 * certificate and host.
 */
#include "playback/MpvStreamRelay.h"

#include "connection/CertificateManager.h"
#include "playback/MpvTrustedCertificates.h"

#include <openssl/x509v3.h>

#include <algorithm>

namespace quro {
namespace {

bool namesAnyHost(const std::string& pem) {
    // A PEM that does not parse counts as naming no host.
    const auto certificate = platform::Certificate::fromPem(pem);
    if (!certificate)
        return false;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    const Names names(static_cast<GENERAL_NAMES*>(
                          X509_get_ext_d2i(certificate->native(), NID_subject_alt_name, nullptr, nullptr)),
                      GENERAL_NAMES_free);
    // A certificate without the subjectAltName extension gives null names, and the loop does not
    // run.
    for (int index = 0; names && index < sk_GENERAL_NAME_num(names.get()); ++index) {
        const int type = sk_GENERAL_NAME_value(names.get(), index)->type;
        if (type == GEN_DNS || type == GEN_IPADD)
            return true;
    }
    return false;
}

} // namespace

bool needsStreamRelay(const std::string& address, const std::vector<platform::HostTrustDecision>& decisions) {
    bool trusted = false;
    for (const auto& decision : decisions) {
        const std::string pem = trustedCertificatesFor(address, {decision});
        if (pem.empty())
            continue;
        // A single trusted certificate that names a host or an address is enough to answer false,
        // even when others for the same host name none.
        if (namesAnyHost(pem))
            return false;
        trusted = true;
    }
    // True only when at least one trusted certificate was found and none of them names a host;
    // with no trusted certificate at all, the answer is false.
    return trusted;
}

std::unique_ptr<platform::StreamRelay> makeTrustedStreamRelay() {
    return std::make_unique<platform::StreamRelay>([](const platform::Certificate& certificate, const std::string& host) {
        return CertificateManager::defaultManager().getTrustStatusForCertificate(certificate, host) ==
               CertificateManager::trusted;
    });
}

} // namespace quro
