/*
 * Posts the push-registration outcome through the notification center, hands a new push token and
 * each payload to the page as script calls, and starts an offline sync run for sync payloads.
 * didReceiveRemoteNotification serializes the payload and passes it to handleRemoteNotification.
 * It then turns whether a run started into a BackgroundFetchResult for fetchCompletion, heard at
 * most once. A run goes through Environment::startSync, or is logged as not available, with its
 * completion called at once.
 */
#include "webhost/RemoteNotifications.h"

#include "connection/AppSettings.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>
#include <array>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";
// Lower case, because they are matched against the lower-cased payload text.
constexpr std::array<std::string_view, 4> kSyncKeywords = {"syncjobitemready", "syncjobitemsready", "syncjobcancelled",
                                                           "syncjobitemcancelled"};

// ASCII only: bytes outside A to Z, UTF-8 sequences included, pass unchanged whatever the locale.
std::string lowercasedAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

} // namespace

RemoteNotifications::RemoteNotifications(WebViewMessageDelegate& page, Environment environment)
    : page_(page)
    , environment_(std::move(environment)) {}

void RemoteNotifications::didRegisterForRemoteNotificationsWithDeviceToken(const std::string& deviceToken) {
    log("Successfully registered for remote notifications", kCategory);
    std::string token = deviceToken;
    // For example, "<ab12 cd34>" is posted as "ab12cd34".
    std::erase_if(token, [](char c) { return c == '<' || c == '>' || c == ' '; });
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kHandleRemoteNotification), token));
}

void RemoteNotifications::didFailToRegisterForRemoteNotificationsWithError(const std::string& error) {
    log("Failed to register for remote notifications with error: " + error, kCategory);
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kHandleRemoteNotificationError), error));
}

void RemoteNotifications::didReceiveRegistrationToken(const std::string& fcmToken) {
    log("Push messaging registration token: fcmToken=" + fcmToken, kCategory);
    // The token goes into the script as a string literal built by jsStringLiteral, not spliced in
    // as raw text.
    page_.respondToWebview(pageScript(pageEntry::appHostOnPushTokenChanged, {jsStringLiteral(fcmToken)}));
}

void RemoteNotifications::didReceiveRemoteNotification(const json::Value& payload, FetchCompletion fetchCompletion) {
    std::string text;
    try {
        text = json::serialize(payload);
    } catch (const std::exception& error) {
        log(std::string("Remote notification received through APNs, not writable as JSON: ") + error.what(), kCategory);
        if (fetchCompletion)
            fetchCompletion(BackgroundFetchResult::NoData);
        return;
    }
    log("Remote notification received through APNs: " + text, kCategory);
    std::function<void()> completion;
    if (fetchCompletion)
        completion = [fetchCompletion] { fetchCompletion(BackgroundFetchResult::NewData); };
    // Every false return leaves the completion uncalled, so NoData is the single answer on that
    // path.
    if (!handleRemoteNotification(text, std::move(completion)) && fetchCompletion)
        fetchCompletion(BackgroundFetchResult::NoData);
}

bool RemoteNotifications::handleRemoteNotification(const std::string& jsonText, std::function<void()> completion) {
    try {
        page_.respondToWebview(
            pageScript(pageEntry::connectionManagerHandleMessageReceived, {jsJsonLiteral(json::parse(jsonText))}));
    } catch (const std::exception&) {
        log("A remote notification that is not JSON is not handed to the page", kCategory);
    }
    const auto lowered = lowercasedAscii(jsonText);
    // "sync" may sit anywhere, in a key or a value. For example, {"Type":"SyncJobItemReady"}
    // lowers to text containing both "sync" and "syncjobitemready".
    if (lowered.find("sync") == std::string::npos)
        return false;
    // Set before the keyword test, so a text such as "SyncJobCreated" turns the setting on yet
    // starts no run and returns false.
    AppSettings().setSyncActive(true);
    const bool keyword = std::any_of(kSyncKeywords.begin(), kSyncKeywords.end(),
                                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
    if (!keyword)
        return false;
    if (environment_.startSync) {
        environment_.startSync(std::move(completion));
    } else {
        // Still counts as a started run: the completion runs here and true is returned, so a fetch
        // hears NewData.
        log("Not available in this build: Offline sync", kCategory);
        if (completion)
            completion();
    }
    return true;
}

} // namespace quro
