// The page's "deviceInfo" message: the application's version and name, the device's name and id.
#pragma once

#include "connection/DeviceInfoManager.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

namespace quro {

/// Body {"command": text}. "getAppVersion", "getDeviceId", "getDeviceName", "getAppName" and
/// "getAppDisplayName" answer window.AppHost.init.resolveAppVersion (resolveDeviceId,
/// resolveDeviceName, resolveAppName, resolveAppDisplayName) with the value as a string literal,
/// guarded by "if(window.AppHost)";
/// "getFcmToken" answers window.AppHost.resolveFcmToken with "" while there is no push client.
/// Other names and commands are ignored.
class DeviceInfoMessageHandler : public ScriptMessageHandler {
public:
    /// `page` must outlive the handler.
    explicit DeviceInfoMessageHandler(WebViewMessageDelegate& page, DeviceInfoManager deviceInfo = DeviceInfoManager());

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    WebViewMessageDelegate& page_;
    DeviceInfoManager deviceInfo_;
};

} // namespace quro
