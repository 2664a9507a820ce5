// The page's "appSettings" message: sets or removes one of the user's settings, and reads back the
// ones the page keeps there. The page's own storage belongs to its origin, which moves with the
// loopback port; what it keeps here does not.
#pragma once

#include "connection/AppSettings.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

#include <array>
#include <string_view>

namespace quro {

/// Body {"key": text, "value": text}: stores the text under the key. A "value" that is missing,
/// null or not a text removes the key. A change the settings file cannot take (a full disk, say)
/// holds until the process ends and is told to the page as AppHost.onAppSettingsNotSaved(key,
/// why). Body {"command": "read"} (no "key") answers through AppHost.onAppSettings({key: text,
/// ...}) with the stored texts of `kPageReadableKeys`, absent ones left out. Other names and
/// bodies are ignored. Main thread.
class AppSettingsMessageHandler : public ScriptMessageHandler {
public:
    /// The message name the host registers this handler under.
    static constexpr std::string_view messageHandlerName = "appSettings";

    /// The settings the page may read back: its own choices, never what other parts of the
    /// application keep in the same store.
    static constexpr std::array<std::string_view, 9> kPageReadableKeys{
        "localplayersubtitleappearance3", "syncOnlyOnWifi", "skipForwardLength", "skipBackLength",
        "pageDownloadRequests", "pageDownloadServers", "cameraUploadServers", "cameraUploadFolders",
        "cameraUploadOnlyOnWifi"};

    /// `page` hears the answers to "read" and the changes not saved; null: it hears nothing. It
    /// must outlive the handler.
    explicit AppSettingsMessageHandler(WebViewMessageDelegate* page = nullptr) : page_(page) {}

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    WebViewMessageDelegate* page_;
    AppSettings settings_;
};

} // namespace quro
