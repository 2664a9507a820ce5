/*
 * Answers the page's trustDecisions message. An optional forget removes one stored host decision.
 * Then every message, valid or not, gets the full current list back through the page's entry
 * point.
 */
#include "webhost/TrustDecisionsMessageHandler.h"

#include "platform/ServerTrust.h"
#include "platform/TrustStore.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

namespace {

constexpr std::int64_t kTrusted = 1;

// Returns null when body is not an object, has no member of that name, or holds a non-string
// there. Otherwise the pointer points into body.
const std::string* textMember(const json::Value& body, const char* name) {
    if (!body.is_object())
        return nullptr;
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

} // namespace

json::Value TrustDecisionsMessageHandler::storedDecisions() {
    json::Value list = json::Value::array();
    for (const auto& decision : platform::TrustStore::hostDecisions()) {
        const auto certificate = platform::Certificate::fromPem(decision.certificatePem);
        // A PEM that does not parse gives an empty subject; the entry is still listed. trusted is
        // true only for status 1.
        list.push_back({{"host", decision.host},
                        {"key", decision.key},
                        {"subject", certificate ? certificate->subjectSummary() : std::string()},
                        {"trusted", decision.status == kTrusted}});
    }
    return list;
}

void TrustDecisionsMessageHandler::userContentController(const ScriptMessage& message) {
    const auto* action = textMember(message.body, "action");
    if (action && *action == "forget") {
        const auto* host = textMember(message.body, "host");
        const auto* key = textMember(message.body, "key");
        if (host && key)
            platform::TrustStore::removeHostDecision(*host, *key);
    }
    page_.respondToWebview(pageScript(pageEntry::appHostOnTrustDecisions, {jsJsonLiteral(storedDecisions())}));
}

} // namespace quro
