// Every script entry point the native side calls in the page, in one table, and the one way a
// script for the page is built from an entry.
//
//     page.respondToWebview(pageScript(pageEntry::appShortcutsExecute, {jsStringLiteral(id)}));
//
// The bundled page defines each entry; a gui test calls every row in the real page with its example
// arguments. A new call into the page is a new row here, never a string pasted at the caller.
// Arguments are JavaScript expressions made by the JS-literal helper (jsStringLiteral, jsJsonLiteral,
// jsNumberLiteral), never outside text.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// How a script reaches an entry.
enum class PageReach {
    /// `A.b(args);`, an error when the page lacks it.
    global,
    /// `if(window.A){window.A.b(args);}`: called only when the holding object is there.
    guardedGlobal,
    /// `require(['m'], function (m) { m.f(args); });` for the path "m.f".
    module,
    /// `A.b = value;` (one argument).
    assignment,
    /// Run on the page's "deviceready" event, when the function is there.
    onDeviceReady,
};

struct PageEntryPoint {
    PageReach reach;
    /// The callee as the page spells it. One component may be "*": named at the call.
    std::string_view path;
    /// For a "*": the names the bundled page offers, separated by spaces.
    std::string_view names = {};
    /// For a "*": whether any plain identifier is taken, because the page chose the name in a message.
    bool namedByPage = false;
    /// One real argument list, as the page receives it.
    std::string_view example = {};
};

namespace pageEntry {

inline constexpr PageEntryPoint appHostOnNativeEvent{PageReach::guardedGlobal, "AppHost.onNativeEvent", {}, false,
                                                     R"("resume")"};
inline constexpr PageEntryPoint appHostOnNetworkChanged{PageReach::guardedGlobal, "AppHost.onNetworkChanged"};
inline constexpr PageEntryPoint appHostOnPushTokenChanged{PageReach::guardedGlobal, "AppHost.onPushTokenChanged", {},
                                                          false, R"("token-1")"};
inline constexpr PageEntryPoint appHostInit{PageReach::guardedGlobal, "AppHost.init.*",
                                            "resolveAppVersion resolveDeviceId resolveDeviceName resolveAppName resolveAppDisplayName",
                                            false, R"("1.0")"};
inline constexpr PageEntryPoint appHostResolveFcmToken{PageReach::guardedGlobal, "AppHost.resolveFcmToken", {}, false,
                                                       R"("")"};
inline constexpr PageEntryPoint appHostOnNativeCredentials{
    PageReach::guardedGlobal, "AppHost.onNativeCredentials", {}, false,
    R"({"Servers":[{"DateLastAccessed":1700000000000,"Id":"s1","ManualAddress":"http://127.0.0.1:8096","Name":"Den"}]})"};
inline constexpr PageEntryPoint appHostOnAppSettings{PageReach::guardedGlobal, "AppHost.onAppSettings", {}, false,
                                                     R"({"skipBackLength":"5000","syncOnlyOnWifi":"false"})"};
inline constexpr PageEntryPoint appHostOnAppSettingsNotSaved{PageReach::guardedGlobal, "AppHost.onAppSettingsNotSaved",
                                                             {}, false, R"("syncOnlyOnWifi", "No space left on device")"};
inline constexpr PageEntryPoint appHostOnCertificateDecision{PageReach::guardedGlobal, "AppHost.onCertificateDecision",
                                                             {}, false, R"("media.example", false)"};
inline constexpr PageEntryPoint appHostOnCertificateQuestion{PageReach::guardedGlobal, "AppHost.onCertificateQuestion",
                                                             {}, false, R"("media.example")"};
inline constexpr PageEntryPoint appHostOnTrustDecisions{
    PageReach::guardedGlobal, "AppHost.onTrustDecisions", {}, false,
    R"([{"host":"media.example","key":"BAE=","subject":"/CN=quro-home","trusted":false}])"};
inline constexpr PageEntryPoint appCloseHandlerOnAppClose{PageReach::guardedGlobal, "AppCloseHandler.onAppClose"};
inline constexpr PageEntryPoint connectionManagerHandleMessageReceived{
    PageReach::guardedGlobal, "ConnectionManager.handleMessageReceived", {}, false, R"({"messageId":"m1"})"};
inline constexpr PageEntryPoint appShortcutsExecute{PageReach::global, "AppShortcuts.execute", {}, false,
                                                    R"("search")"};
inline constexpr PageEntryPoint appRouterShowItem{PageReach::module, "appRouter.showItem", {}, false,
                                                  R"("item1", "server1")"};
inline constexpr PageEntryPoint handleOpenURL{PageReach::onDeviceReady, "handleOpenURL", {}, false,
                                              R"("quro://items?itemid=item1&serverid=server1")"};
inline constexpr PageEntryPoint connectionType{PageReach::assignment, "navigator.connection.type", {}, false,
                                               R"("wifi")"};
inline constexpr PageEntryPoint connectionDownlinkMax{PageReach::assignment, "navigator.connection.downlinkMax", {},
                                                      false, "Infinity"};
inline constexpr PageEntryPoint fileSystemResult{PageReach::guardedGlobal, "*",
                                                 "fileExistsResult fileSizeResult createDirectoryResult", false,
                                                 R"({"exists":true,"path":"a.bin"})"};
inline constexpr PageEntryPoint onWolStatus{PageReach::guardedGlobal, "onWolStatus", {}, false,
                                            R"({"success":true})"};
inline constexpr PageEntryPoint serverDiscoveryAnswer{PageReach::global, "ServerDiscovery.*", "onServersFound", true,
                                                      R"([{"Address":"http://127.0.0.1:8096","Id":"s1","Name":"Den"}])"};
inline constexpr PageEntryPoint itemRepositoryCallback{
    PageReach::global, "ItemRepositoryCallback.*",
    "getAllLibraryItemsCallback getLibraryItemCallback getLibarytemTypesCallback getLibraryItemsByIdsCallback "
    "getLibraryItemsByTypeCallback storeUnavailable",
    false, "[]"};
inline constexpr PageEntryPoint backgroundFetchCallback{PageReach::global, "*",
                                                        "onBackgroundFetch onBackgroundFetchFailed", true};
inline constexpr PageEntryPoint playbackManagerPlay{PageReach::module, "playbackManager.play", {}, false,
                                                    R"({"fullscreen":true,"serverId":"s1","ids":["i1"]})"};
inline constexpr PageEntryPoint playbackManagerSetVolume{PageReach::module, "playbackManager.setVolume", {}, false,
                                                         "40"};
inline constexpr PageEntryPoint mediaSessionRemoteEvent{PageReach::guardedGlobal, "navigator.mediaSession.onRemoteEvent",
                                                        {}, false, R"("playPause", null)"};
inline constexpr PageEntryPoint playerPropertyChange{PageReach::global, "*.onPropertyChange",
                                                     "MpvVideoPlayer MpvAudioPlayer", false, R"("time-pos", 12.5)"};
inline constexpr PageEntryPoint playerEvent{PageReach::global, "*.onEvent", "MpvVideoPlayer MpvAudioPlayer", false,
                                            R"("playing")"};
inline constexpr PageEntryPoint playerCacheUpdate{PageReach::global, "*.onCacheUpdate", "MpvVideoPlayer MpvAudioPlayer",
                                                  false, "0.0, 10.5"};
inline constexpr PageEntryPoint playerVolumeChange{PageReach::global, "*.notifyVolumeChange",
                                                   "MpvVideoPlayer MpvAudioPlayer", false, "50, true"};
inline constexpr PageEntryPoint playerPlaylistChanged{PageReach::global, "*.onPlaylistChanged",
                                                      "MpvVideoPlayer MpvAudioPlayer", false,
                                                      R"(["{\"Id\":\"i1\",\"Name\":\"One\"}"])"};
inline constexpr PageEntryPoint playerPlaylistItemRemoved{PageReach::global, "*.onPlaylistItemRemoved",
                                                          "MpvVideoPlayer MpvAudioPlayer", false,
                                                          R"("playlistItem1")"};
inline constexpr PageEntryPoint playerPlaylistItemMoved{PageReach::global, "*.onPlaylistItemMoved",
                                                        "MpvVideoPlayer MpvAudioPlayer", false,
                                                        R"("playlistItem1", 2)"};
inline constexpr PageEntryPoint chromecastTargets{PageReach::global, "Chromecast.getTargetsResponse", {}, false,
                                                  R"([{"id":"r1","name":"Living room"}])"};
inline constexpr PageEntryPoint chromecastDeviceRemoved{PageReach::global, "Chromecast.deviceRemoved", {}, false,
                                                        R"({"id":"r1","name":"Living room"})"};
inline constexpr PageEntryPoint chromecastSessionEvent{PageReach::global, "Chromecast.onSessionEvent", {}, false,
                                                       R"("sessionStarted", {"id":"r1","name":"Living room"})"};
inline constexpr PageEntryPoint chromecastDisconnectWithError{PageReach::global, "Chromecast.onDisconnectWithError"};
inline constexpr PageEntryPoint chromecastDeviceVolumeChanged{PageReach::global, "Chromecast.onDeviceVolumeChanged",
                                                              {}, false, "0.5, false"};
inline constexpr PageEntryPoint chromecastMessageReceived{PageReach::global, "Chromecast.onMessageReceived", {}, false,
                                                          R"({"type":"playbackprogress"})"};
inline constexpr PageEntryPoint downloadComplete{PageReach::guardedGlobal, "*",
                                                 "onBackgroundDownloadComplete onFileTransferComplete", false,
                                                 R"({"path":"a/b.mp4","url":"http://127.0.0.1/a"})"};
inline constexpr PageEntryPoint downloadFailed{PageReach::guardedGlobal, "onBackgroundDownloadFailed", {}, false,
                                               R"({"error":"timed out","path":"a/b.mp4","url":"http://127.0.0.1/a"})"};
inline constexpr PageEntryPoint localSyncProgress{PageReach::guardedGlobal, "LocalSync.onProgress", {}, false,
                                                  "2, 1, 75.5"};
inline constexpr PageEntryPoint localSyncItemStates{
    PageReach::guardedGlobal, "LocalSync.onItemStates", {}, false,
    R"([{"itemId":"i1","percent":42,"reason":"The server did not answer","serverId":"s1","since":1765000000000,"state":"retrying"},{"itemId":"i2","serverId":"s1","state":"queued"}])"};
inline constexpr PageEntryPoint cameraUploadFolders{PageReach::global, "CameraUpload.onAvailableFoldersResult", {},
                                                    false, R"([{"Id":"f1","Name":"Holidays"}])"};
inline constexpr PageEntryPoint cameraUploadProgress{PageReach::guardedGlobal, "CameraUpload.onProgress", {}, false,
                                                     "3, 1, 33.5"};

/// Every row above.
inline constexpr std::array kAll{
    &appHostOnNativeEvent, &appHostOnNetworkChanged, &appHostOnPushTokenChanged, &appHostInit,
    &appHostResolveFcmToken, &appHostOnNativeCredentials, &appHostOnAppSettings, &appHostOnAppSettingsNotSaved,
    &appHostOnCertificateDecision, &appHostOnCertificateQuestion,
    &appHostOnTrustDecisions, &appCloseHandlerOnAppClose,
    &connectionManagerHandleMessageReceived, &appShortcutsExecute, &appRouterShowItem, &handleOpenURL, &connectionType, &connectionDownlinkMax,
    &fileSystemResult, &onWolStatus, &serverDiscoveryAnswer, &itemRepositoryCallback, &backgroundFetchCallback,
    &playbackManagerPlay, &playbackManagerSetVolume, &mediaSessionRemoteEvent, &playerPropertyChange, &playerEvent,
    &playerCacheUpdate, &playerVolumeChange, &playerPlaylistChanged, &playerPlaylistItemRemoved,
    &playerPlaylistItemMoved, &chromecastTargets, &chromecastDeviceRemoved, &chromecastSessionEvent,
    &chromecastDisconnectWithError, &chromecastDeviceVolumeChanged, &chromecastMessageReceived, &downloadComplete,
    &downloadFailed, &localSyncProgress, &localSyncItemStates, &cameraUploadFolders, &cameraUploadProgress,
};

} // namespace pageEntry

/// The script calling `entry` (which has no "*") with `arguments`, each already a JavaScript
/// expression.
std::string pageScript(const PageEntryPoint& entry, std::initializer_list<std::string_view> arguments = {});

/// The script calling `entry` with its "*" replaced by `name`; none when `name` is not one the
/// entry takes (a listed name, or any plain identifier for a name the page chose).
std::optional<std::string> pageScript(const PageEntryPoint& entry, std::string_view name,
                                      std::initializer_list<std::string_view> arguments);

} // namespace quro
