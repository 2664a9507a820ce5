/*
 * Checks how CertificateTrustQuestion handles a server certificate chain the platform did not
 * trust: it asks the user through an injected prompt callback and keeps each answer in
 * platform::TrustStore, per certificate and host. The fixture scripts the prompt's answers and
 * records each title and message joined by '|'. The tests cover the prompt text, the fingerprint
 * and validity lines, when the opened hook fires, forgetting a stored decision, and chains that
 * are decided without a prompt. The last test holds answers back, so checks stay pending on one
 * open question.
 */
#include "webhost/CertificateTrustQuestion.h"

#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include "platform/TrustStore.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <regex>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

// Builds a one-certificate chain marked not trusted, with reason "self-signed" and host
// "media.lan", so every check of it must go either to a stored decision or to the prompt.
platform::ServerTrust untrustedChain(const testing::TestIdentity& identity) {
    return platform::ServerTrust({platform::Certificate(identity.certificate.get())}, false, "self-signed", "media.lan");
}

/// Answers every question with the next scripted answer and counts the questions.
class CertificateTrustQuestionTest : public ::testing::Test {
protected:
    // The prompt answers synchronously, inside the call: the Nth question gets answers[N-1]. A
    // test must assign at least as many answers as the questions it expects, or at() throws
    // out_of_range.
    CertificateTrustQuestion question{[this](const std::string& title, const std::string& message,
                                             std::function<void(bool)> answer) {
        asked.push_back(title + "|" + message);
        answer(answers.at(asked.size() - 1));
    }};

    // Holds nullopt only when the completion did not run before checkValidityOfServerTrust
    // returned. With the scripted prompt it runs at once, so an empty result means the check left
    // its callback pending.
    std::optional<bool> check(const platform::ServerTrust& trust) {
        std::optional<bool> result;
        question.checkValidityOfServerTrust(trust, [&](bool accepted) { result = accepted; });
        return result;
    }

    testing::TestDataRoot dataRoot;
    std::vector<bool> answers;
    std::vector<std::string> asked;
};

TEST_F(CertificateTrustQuestionTest, AsksOncePerCertificateAndKeepsTheAnswer) {
    struct Case {
        const char* label;
        bool answer;
    };
    // Each sample makes a fresh identity, so the decision stored by the earlier sample cannot
    // answer this one; asked is cleared so its count starts again at zero.
    for (const Case sample : {Case{"OK", true}, Case{"Cancel", false}}) {
        const auto identity = testing::makeSelfSigned({"DNS:media.lan"});
        const auto trust = untrustedChain(identity);
        answers.assign({sample.answer});
        asked.clear();

        EXPECT_EQ(check(trust), sample.answer) << sample.label;
        ASSERT_EQ(asked.size(), 1u) << sample.label;
        // The title is the part before the first '|', which the fixture put between title and
        // message.
        EXPECT_EQ(asked[0].substr(0, asked[0].find('|')), "Trust Certificate");
        EXPECT_NE(asked[0].find("Click OK to accept the SSL certificate for this Quro Server:\n\n"), std::string::npos);
        EXPECT_NE(asked[0].find("\n\nCancelling could prevent remote access to this server."), std::string::npos);

        // answers holds a single entry, so a second prompt would throw from at(); only the stored
        // decision can produce this result.
        EXPECT_EQ(check(trust), sample.answer) << sample.label << ": the stored decision answers";
        EXPECT_EQ(asked.size(), 1u) << sample.label << ": no second question";
    }
}

TEST_F(CertificateTrustQuestionTest, ShowsTheFingerprintAndValidityAndTellsWhenItOpens) {
    const auto identity = testing::makeSelfSigned({"DNS:media.lan"});
    const platform::Certificate certificate(identity.certificate.get());
    std::vector<std::string> opened;
    // The hook gets the host and must run before the prompt: asked is still empty when it is
    // called.
    question.onQuestionOpened([&](const std::string& host) {
        opened.push_back(host);
        EXPECT_TRUE(asked.empty()) << "told before the question is asked";
    });
    answers.assign({false});
    EXPECT_EQ(check(untrustedChain(identity)), false);
    EXPECT_EQ(opened, std::vector<std::string>{"media.lan"});
    ASSERT_EQ(asked.size(), 1u);

    // The fingerprint as a viewer shows it, from the DER bytes by another road.
    const std::string der = certificate.der();
    // g_compute_checksum_for_data returns lowercase hex. The loop takes two characters at a time,
    // uppercases them and joins the pairs with ':', so "ab12…" becomes "AB:12:…". It stops at the
    // terminating NUL, which relies on the hex string having an even length.
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(der.data()), der.size());
    std::string fingerprint;
    for (std::size_t i = 0; hex[i]; i += 2)
        fingerprint += std::string(fingerprint.empty() ? "" : ":") + static_cast<char>(g_ascii_toupper(hex[i])) +
                       static_cast<char>(g_ascii_toupper(hex[i + 1]));
    g_free(hex);
    EXPECT_EQ(certificate.sha256Fingerprint(), fingerprint);
    EXPECT_NE(asked[0].find("\nSHA-256 fingerprint:\n" + fingerprint + "\n"), std::string::npos) << asked[0];
    // Both dates must have the fixed-width form "YYYY-MM-DD HH:MM:SS UTC". With the largest field
    // first, comparing them as strings at the end gives the same order as comparing the times.
    const std::regex validity("\\nValid from (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC) to "
                              "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC)\\n");
    std::smatch dates;
    ASSERT_TRUE(std::regex_search(asked[0], dates, validity)) << asked[0];
    EXPECT_EQ(dates[1].str(), certificate.notBefore());
    EXPECT_EQ(dates[2].str(), certificate.notAfter());
    EXPECT_LT(dates[1].str(), dates[2].str());
}

TEST_F(CertificateTrustQuestionTest, AForgottenAnswerIsAskedAgain) {
    const auto identity = testing::makeSelfSigned({"DNS:media.lan"});
    const auto trust = untrustedChain(identity);
    answers.assign({false, true});
    EXPECT_EQ(check(trust), false);
    // A Cancel is stored just as OK is, so the second check returns false without using
    // answers[1].
    EXPECT_EQ(check(trust), false) << "Cancel is kept";
    const auto decisions = platform::TrustStore::hostDecisions();
    ASSERT_EQ(decisions.size(), 1u);
    // Removal matches the host regardless of case. Once the decision is gone, a second removal
    // returns false.
    EXPECT_TRUE(platform::TrustStore::removeHostDecision("Media.LAN", decisions[0].key));
    EXPECT_FALSE(platform::TrustStore::removeHostDecision("media.lan", decisions[0].key)) << "gone already";
    // With the decision gone the prompt comes back and takes answers[1], which is true.
    EXPECT_EQ(check(trust), true) << "asked again, and answered OK this time";
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(CertificateTrustQuestionTest, ATrustedChainPassesAndAnEmptyChainFailsWithoutAsking) {
    const auto identity = testing::makeSelfSigned({"DNS:media.lan"});
    // A chain the platform already trusts is accepted with no prompt. An empty chain is refused
    // with no prompt; since no answers are scripted here, any prompt would have thrown.
    EXPECT_EQ(check(platform::ServerTrust({platform::Certificate(identity.certificate.get())}, true, "", "media.lan")),
              true);
    EXPECT_EQ(check(platform::ServerTrust({}, false, "no certificate", "media.lan")), false);
    EXPECT_TRUE(asked.empty());
}

// Here the prompt stores its answer callbacks instead of calling them, so every check stays
// pending until the test answers it.
TEST(CertificateTrustQuestion, ChecksWhileTheQuestionIsOpenWaitForItsAnswer) {
    testing::TestDataRoot dataRoot;
    std::vector<std::string> asked;
    std::vector<std::function<void(bool)>> open;
    CertificateTrustQuestion question(
        [&](const std::string&, const std::string& message, std::function<void(bool)> answer) {
            asked.push_back(message);
            open.push_back(std::move(answer));
        });
    const auto identity = testing::makeSelfSigned({"DNS:media.lan"});
    const auto onHost = [&](const char* host) {
        return platform::ServerTrust({platform::Certificate(identity.certificate.get())}, false, "self-signed", host);
    };
    std::vector<std::string> results;
    const auto record = [&](const char* label) {
        // Each completion appends "label=OK" or "label=Cancel". The label is a string literal, so
        // copying the pointer into the lambda stays valid.
        return [&results, label](bool accepted) { results.push_back(std::string(label) + (accepted ? "=OK" : "=Cancel")); };
    };

    question.checkValidityOfServerTrust(onHost("media.lan"), record("first"));
    question.checkValidityOfServerTrust(onHost("MEDIA.lan"), record("second"));
    question.checkValidityOfServerTrust(onHost("other.lan"), record("other host"));
    // media.lan and MEDIA.lan share one question because the host is compared regardless of case.
    // other.lan gets its own question even though the certificate is the same.
    ASSERT_EQ(asked.size(), 2u) << "one question per certificate and host";
    EXPECT_TRUE(results.empty());

    // One answer settles both checks waiting on it, in the order they were made. Calling the same
    // callback again with false adds no result.
    open[0](true);
    open[0](false);
    EXPECT_EQ(results, (std::vector<std::string>{"first=OK", "second=OK"})) << "a late second answer is ignored";
    open[1](false);
    EXPECT_EQ(results.back(), "other host=Cancel");

    // Once answered, both hosts are decided from the store, synchronously and with no new prompt.
    question.checkValidityOfServerTrust(onHost("media.lan"), record("after"));
    question.checkValidityOfServerTrust(onHost("other.lan"), record("after, other host"));
    EXPECT_EQ(asked.size(), 2u) << "the stored decisions answer";
    EXPECT_EQ(results, (std::vector<std::string>{"first=OK", "second=OK", "other host=Cancel", "after=OK",
                                                 "after, other host=Cancel"}));
}

} // namespace
} // namespace quro
