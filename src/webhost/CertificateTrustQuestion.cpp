#include "webhost/CertificateTrustQuestion.h"

namespace quro {

CertificateTrustQuestion::CertificateTrustQuestion(Ask ask, CertificateManager& certificates)
    : ask_(std::move(ask))
    , certificates_(certificates) {}

std::string CertificateTrustQuestion::messageFor(const std::string& subjectSummary) {
    return "Click OK to accept the SSL certificate for this Quro Server:\n\n" + subjectSummary +
           "\n\nCancelling could prevent remote access to this server.";
}

void CertificateTrustQuestion::checkValidityOfServerTrust(const platform::ServerTrust& trust,
                                                          std::function<void(bool)> completion) {
    if (trust.evaluate()) {
        completion(true);
        return;
    }
    if (trust.certificateCount() == 0) {
        completion(false);
        return;
    }
    const platform::Certificate certificate = trust.certificateAtIndex(trust.certificateCount() - 1);
    const auto status = certificates_.getTrustStatusForCertificate(certificate, &trust);
    if (status == CertificateManager::rejected) {
        completion(false);
        return;
    }
    if (status == CertificateManager::trusted) {
        completion(true);
        return;
    }
    auto& certificates = certificates_;
    auto heldTrust = std::make_shared<platform::ServerTrust>(trust);
    ask_("Trust Certificate", messageFor(certificate.subjectSummary()),
         [&certificates, certificate, heldTrust, completion = std::move(completion)](bool accepted) {
             completion(accepted);
             certificates.setTrustStatus(accepted ? CertificateManager::trusted : CertificateManager::rejected,
                                         certificate, heldTrust.get());
         });
}

} // namespace quro
