/*
 * Decides in order: the system's evaluation, an empty chain, the stored decision, and only then a
 * question through ask_. Questions are keyed by the normalised host and the leaf certificate's
 * DER. Checks that arrive while a question is open join its list of completions, so one answer
 * settles them all.
 */
#include "webhost/CertificateTrustQuestion.h"

#include "platform/TrustStore.h"

namespace quro {

CertificateTrustQuestion::CertificateTrustQuestion(Ask ask, CertificateManager& certificates)
    : ask_(std::move(ask))
    , certificates_(certificates) {}

std::string CertificateTrustQuestion::messageFor(const platform::Certificate& certificate) {
    return "Click OK to accept the SSL certificate for this Quro Server:\n\n" + certificate.subjectSummary() +
           "\n\nSHA-256 fingerprint:\n" + certificate.sha256Fingerprint() + "\nValid from " +
           certificate.notBefore() + " to " + certificate.notAfter() +
           "\n\nCancelling could prevent remote access to this server. Either answer can be forgotten in "
           "Settings, under Server certificates.";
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
    // Example: two loads of one host with one certificate while the dialog is up ask once; a
    // different certificate on that host asks again.
    const std::string key = platform::TrustStore::normalizedHost(trust.host()) + '\n' + trust.certificateAtIndex(0).der();
    if (const auto open = waiting_->find(key); open != waiting_->end()) {
        open->second.push_back(std::move(completion));
        return;
    }
    (*waiting_)[key].push_back(std::move(completion));
    auto& certificates = certificates_;
    // Copied because the answer may come after the caller's trust is gone; waiting_ is captured by
    // shared pointer so the map stays alive while a question is open.
    auto heldTrust = std::make_shared<platform::ServerTrust>(trust);
    if (opened_)
        opened_(trust.host());
    ask_("Trust Certificate", messageFor(trust.certificateAtIndex(0)),
         [&certificates, heldTrust, waiting = waiting_, key](bool accepted) {
             const auto open = waiting->find(key);
             if (open == waiting->end())
                 return;
             // The entry is removed before the completions run, so a completion that checks the
             // same server again opens a new question; the decision is stored after them.
             const auto completions = std::move(open->second);
             waiting->erase(open);
             for (const auto& completion : completions)
                 completion(accepted);
             certificates.setTrustStatus(accepted ? CertificateManager::trusted : CertificateManager::rejected,
                                         *heldTrust);
         });
}

} // namespace quro
