/*
 * Handles one "appSettings" script message. A body without "key" can only be a read command, which
 * is answered with one JSON object of the readable settings. A body with a text "key" stores or
 * removes that setting, and a failed write is reported back to the page.
 */
#include "webhost/AppSettingsMessageHandler.h"

#include "webhost/BridgeHelpers.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

void AppSettingsMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != messageHandlerName)
        return;
    // A body without "key" counts only as a possible read command; any other such body is dropped
    // without an answer.
    const auto* key = safeObjectForKey(didReceiveScriptMessage.body, "key");
    if (!key) {
        const auto* command = safeObjectForKey(didReceiveScriptMessage.body, "command");
        if (page_ && command && command->is_string() && command->get_ref<const std::string&>() == "read") {
            json::Value values = json::Value::object();
            // A key with no stored text is skipped, so an empty store answers with {}.
            for (const auto readable : kPageReadableKeys)
                if (const auto text = settings_.text(readable))
                    values[std::string(readable)] = *text;
            page_->respondToWebview(pageScript(pageEntry::appHostOnAppSettings, {jsJsonLiteral(values)}));
        }
        return;
    }
    if (!key->is_string())
        return;
    const auto& name = key->get_ref<const std::string&>();
    const auto* value = safeObjectForKey(didReceiveScriptMessage.body, "value");
    // Anything but a text value, a missing one included, removes the key; the error tests true
    // only when the change could not be saved.
    const auto error = value && value->is_string() ? settings_.setValue(name, value->get_ref<const std::string&>())
                                                   : settings_.removeValue(name);
    // Without a page, a failed save is dropped silently.
    if (error && page_)
        page_->respondToWebview(pageScript(pageEntry::appHostOnAppSettingsNotSaved,
                                           {jsStringLiteral(name), jsStringLiteral(error.message())}));
}

} // namespace quro
