/*
 * Answers the page's "deviceInfo" requests: each recognised command reads one value from
 * deviceInfo_ or the platform, quotes it as a script argument and hands the resulting page script
 * to page_.
 */
#include "webhost/DeviceInfoMessageHandler.h"

#include "platform/AppIdentity.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

DeviceInfoMessageHandler::DeviceInfoMessageHandler(WebViewMessageDelegate& page, DeviceInfoManager deviceInfo)
    : page_(page)
    , deviceInfo_(std::move(deviceInfo)) {}

void DeviceInfoMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    // Messages on other channels, and bodies that are not JSON objects, are dropped without any
    // reply.
    if (didReceiveScriptMessage.name != "deviceInfo" || !didReceiveScriptMessage.body.is_object())
        return;
    const auto command = didReceiveScriptMessage.body.find("command");
    if (command == didReceiveScriptMessage.body.end() || !command->is_string())
        return;
    const auto& name = command->get_ref<const std::string&>();
    // Builds the reply through pageScript; when that yields no script, nothing is sent to the
    // page.
    const auto answer = [this](const char* function, const std::string& value) {
        if (const auto script = pageScript(pageEntry::appHostInit, function, {jsStringLiteral(value)}))
            page_.respondToWebview(*script);
    };
    if (name == "getAppVersion")
        answer("resolveAppVersion", deviceInfo_.getAppVersion());
    else if (name == "getDeviceId")
        answer("resolveDeviceId", deviceInfo_.getDeviceId());
    else if (name == "getDeviceName")
        answer("resolveDeviceName", deviceInfo_.getDeviceName());
    else if (name == "getAppName")
        answer("resolveAppName", deviceInfo_.getAppName());
    else if (name == "getAppDisplayName")
        answer("resolveAppDisplayName", std::string(platform::kAppDisplayName));
    else if (name == "getFcmToken")
        page_.respondToWebview(pageScript(pageEntry::appHostResolveFcmToken, {jsStringLiteral("")}));
}

} // namespace quro
