// Remote (push) notifications and the push-messaging token, as the application delegate receives
// them: the registration's outcome, a new token for the page, and a payload handed to the page that
// may start an offline sync run.
//
// On Linux no push service delivers to this client (platform/PushMessaging.h), so in the running
// application only the registration failure happens; everything else is reachable for tests and
// for a push client that may come later.
//
// Threads: main thread. A sync run's completion may come back on the sync coordinator's queue.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/Json.h"
#include "webhost/BackgroundFetch.h"

#include <functional>
#include <string>
#include <string_view>

namespace quro {

/// Posted with the device-token text, and with the registration's error text.
inline constexpr std::string_view kHandleRemoteNotification = "HandleRemoteNotification";
inline constexpr std::string_view kHandleRemoteNotificationError = "HandleRemoteNotificationError";

class RemoteNotifications {
public:
    using FetchCompletion = std::function<void(BackgroundFetchResult)>;

    struct Environment {
        /// Starts one sync run; `completion` (may be empty) runs once every server's pass is
        /// scheduled. Empty: the run is logged as not available and the completion runs at once.
        std::function<void(std::function<void()> completion)> startSync;
    };

    /// `page` must outlive this object.
    RemoteNotifications(WebViewMessageDelegate& page, Environment environment);

    /// Logs "Successfully registered for remote notifications" and posts kHandleRemoteNotification
    /// with the token text without "<", ">" and spaces.
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& deviceToken);
    /// Logs "Failed to register for remote notifications with error: <error>" and posts
    /// kHandleRemoteNotificationError with the error text.
    void didFailToRegisterForRemoteNotificationsWithError(const std::string& error);
    /// Logs the token (masked by the log layer) and tells the page: AppHost.onPushTokenChanged.
    void didReceiveRegistrationToken(const std::string& fcmToken);

    /// Logs "Remote notification received through APNs: <payload>", then hands the payload's JSON
    /// to `handleRemoteNotification`. `fetchCompletion` (may be empty) hears NewData once a sync run
    /// it started is scheduled, else NoData at once (also when the payload cannot be written).
    void didReceiveRemoteNotification(const json::Value& payload, FetchCompletion fetchCompletion = {});

    /// Sends the payload to the page's ConnectionManager.handleMessageReceived as an object
    /// literal (nothing when `jsonText` is not JSON). Lower-cased, a text with "sync" sets the
    /// "syncActive" setting, and one with "syncjobitemready", "syncjobitemsready",
    /// "syncjobcancelled" or "syncjobitemcancelled" starts a sync run with `completion`. Answers
    /// whether a run was started.
    bool handleRemoteNotification(const std::string& jsonText, std::function<void()> completion);

private:
    WebViewMessageDelegate& page_;
    Environment environment_;
};

} // namespace quro
