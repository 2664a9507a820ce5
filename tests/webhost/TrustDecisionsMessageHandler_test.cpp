/*
 * Tests TrustDecisionsMessageHandler, which answers "trustDecisions" messages by running
 * appHostOnTrustDecisions with the stored host decisions as a JSON literal. SetUp stores two
 * decisions for one certificate. "list" returns them, "forget" removes the one matching host and
 * key, and no other body changes the store.
 */
#include "webhost/TrustDecisionsMessageHandler.h"

#include "platform/ServerTrust.h"
#include "platform/TrustStore.h"
#include "support/RecordingPage.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

class TrustDecisionsMessageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The third field decides "trusted" in the list: 1 lists as true, 2 as false.
        platform::TrustStore::setHostDecision({"media.lan", "key-trusted", 1, home.certificatePem()});
        platform::TrustStore::setHostDecision({"box.lan", "key-refused", 2, home.certificatePem()});
    }

    // Clears the page first so only this message's scripts are seen; returns the one script, or an
    // empty string when none or several ran.
    std::string send(const json::Value& body) {
        page.clear();
        handler.userContentController({"trustDecisions", body, "http://localhost:12344/index.html"});
        const auto scripts = page.scripts();
        return scripts.size() == 1 ? scripts[0] : "";
    }

    static std::string answer(const json::Value& decisions) {
        return pageScript(pageEntry::appHostOnTrustDecisions, {jsJsonLiteral(decisions)});
    }

    testing::TestDataRoot dataRoot;
    testing::TestIdentity home = testing::makeSelfSigned({"DNS:media.lan"});
    // Both stored decisions use this certificate, so every listed entry carries the same subject.
    std::string subject = platform::Certificate(home.certificate.get()).subjectSummary();
    testing::RecordingPage page;
    TrustDecisionsMessageHandler handler{page};
};

TEST_F(TrustDecisionsMessageHandlerTest, ListsTheStoredDecisions) {
    EXPECT_EQ(send({{"action", "list"}}),
              answer(json::Value::array({{{"host", "media.lan"}, {"key", "key-trusted"}, {"subject", subject}, {"trusted", true}},
                                         {{"host", "box.lan"}, {"key", "key-refused"}, {"subject", subject}, {"trusted", false}}})));
}

TEST_F(TrustDecisionsMessageHandlerTest, ForgetsOneDecisionAndWritesNothingElse) {
    const auto both = platform::TrustStore::hostDecisions();
    struct Case {
        const char* name;
        json::Value body;
    };
    // Nothing the page sends can make or change a decision.
    const std::vector<Case> unchanged = {
        {"a decision to store", {{"action", "set"}, {"host", "new.lan"}, {"key", "k"}, {"status", 1}}},
        {"a forget of another key", {{"action", "forget"}, {"host", "media.lan"}, {"key", "key-refused"}}},
        {"a forget without a key", {{"action", "forget"}, {"host", "media.lan"}}},
        {"no object", "forget"},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.name);
        send(c.body);
        EXPECT_EQ(platform::TrustStore::hostDecisions(), both);
    }
    // The host matches regardless of case, so Box.LAN forgets box.lan, and the answer lists the
    // decisions that remain.
    const auto answered = send({{"action", "forget"}, {"host", "Box.LAN"}, {"key", "key-refused"}});
    EXPECT_EQ(answered, answer(json::Value::array(
                            {{{"host", "media.lan"}, {"key", "key-trusted"}, {"subject", subject}, {"trusted", true}}})));
    EXPECT_EQ(platform::TrustStore::hostDecisions(), std::vector<platform::HostTrustDecision>{both[0]});
}

} // namespace
} // namespace quro
