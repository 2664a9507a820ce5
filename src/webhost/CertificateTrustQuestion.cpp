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
    const auto status = certificates_.getTrustStatus(trust);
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
    ask_("Trust Certificate", messageFor(trust.certificateAtIndex(0).subjectSummary()),
         [&certificates, heldTrust, completion = std::move(completion)](bool accepted) {
             completion(accepted);
             certificates.setTrustStatus(accepted ? CertificateManager::trusted : CertificateManager::rejected,
                                         *heldTrust);
         });
}

} // namespace quro
