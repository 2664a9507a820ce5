#include "webhost/DeviceInfoMessageHandler.h"

#include "webhost/JsLiteral.h"

namespace quro {

DeviceInfoMessageHandler::DeviceInfoMessageHandler(WebViewMessageDelegate& page, DeviceInfoManager deviceInfo)
    : page_(page)
    , deviceInfo_(std::move(deviceInfo)) {}

void DeviceInfoMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != "deviceInfo" || !didReceiveScriptMessage.body.is_object())
        return;
    const auto command = didReceiveScriptMessage.body.find("command");
    if (command == didReceiveScriptMessage.body.end() || !command->is_string())
        return;
    const auto& name = command->get_ref<const std::string&>();
    const auto answer = [this](const char* function, const std::string& value) {
        page_.respondToWebview(std::string("if(window.AppHost)window.AppHost.") + function + "(" +
                               jsStringLiteral(value) + ");");
    };
    if (name == "getAppVersion")
        answer("init.resolveAppVersion", deviceInfo_.getAppVersion());
    else if (name == "getDeviceId")
        answer("init.resolveDeviceId", deviceInfo_.getDeviceId());
    else if (name == "getDeviceName")
        answer("init.resolveDeviceName", deviceInfo_.getDeviceName());
    else if (name == "getAppName")
        answer("init.resolveAppName", deviceInfo_.getAppName());
    else if (name == "getFcmToken")
        answer("resolveFcmToken", "");
}

} // namespace quro
