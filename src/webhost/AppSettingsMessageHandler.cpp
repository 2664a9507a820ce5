#include "webhost/AppSettingsMessageHandler.h"

#include "webhost/BridgeHelpers.h"

namespace quro {

void AppSettingsMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != messageHandlerName)
        return;
    const auto* key = safeObjectForKey(didReceiveScriptMessage.body, "key");
    if (!key || !key->is_string())
        return;
    const auto* value = safeObjectForKey(didReceiveScriptMessage.body, "value");
    if (value && value->is_string())
        settings_.setValue(key->get_ref<const std::string&>(), value->get_ref<const std::string&>());
    else
        settings_.removeValue(key->get_ref<const std::string&>());
}

} // namespace quro
