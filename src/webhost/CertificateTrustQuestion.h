// Whether to go on with a server whose certificate chain the system does not trust: the user's
// stored decision, or else the user's answer, which is then stored.
#pragma once

#include "connection/CertificateManager.h"
#include "platform/ServerTrust.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quro {

class CertificateTrustQuestion {
public:
    /// Shows a question with `title` and `message` and the buttons "OK" (the default) and
    /// "Cancel"; calls `answer` once, on the main thread, with true for "OK".
    using Ask = std::function<void(const std::string& title, const std::string& message,
                                   std::function<void(bool accepted)> answer)>;

    explicit CertificateTrustQuestion(Ask ask, CertificateManager& certificates = CertificateManager::defaultManager());

    /// A chain that passed the system's check completes with true; an empty one with false.
    /// Otherwise the decision for the server's own certificate and the trust's host decides
    /// (CertificateManager::getTrustStatus): a rejection completes with false, a trust with true;
    /// an undecided one asks "Trust Certificate" with the server certificate's subject, fingerprint
    /// and validity (messageFor), completes
    /// with the answer and stores it for that certificate and host (1 for OK, 2 for Cancel), so
    /// the same server is not asked about again. While that question is open, a check of the same
    /// server certificate on the same host asks nothing and completes with the same answer.
    /// Main thread only.
    void checkValidityOfServerTrust(const platform::ServerTrust& trust, std::function<void(bool)> completion);

    /// Called with the host whenever a question opens, before it is asked.
    void onQuestionOpened(std::function<void(const std::string& host)> opened) { opened_ = std::move(opened); }

    /// The question's text for a server certificate: its subject, SHA-256 fingerprint and
    /// validity period, so that a person can compare it with what the server's owner shows.
    static std::string messageFor(const platform::Certificate& certificate);

private:
    /// The completions waiting for each open question, by host and server certificate.
    using Waiting = std::map<std::string, std::vector<std::function<void(bool)>>>;

    Ask ask_;
    CertificateManager& certificates_;
    std::function<void(const std::string& host)> opened_;
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

} // namespace quro
