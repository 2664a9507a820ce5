// The client's side of the server's sync interface, used by the offline sync.
#include "connection/ApiClient.h"

#include "QuroKitModel/SyncDataRequest.h"
#include "QuroKitModel/SyncJobRequest.h"
#include "platform/Log.h"

#include <sstream>

namespace quro {

namespace {

// Talks to the server's sync interface for the offline sync. It posts offline actions, fetches the
// sync items ready for this device, creates a sync job for one item, marks a job item as
// transferred, and sends the local item ids for a data sync. Each method builds its URL with
// `getUrl` and sends a 60-second request. A missing URL or a failed encoding is reported through
// the completion at once, or only logged for `reportSyncJobItemTransferred`.
// `reportOfflineActions` sorts its outcome into Accepted, Refused or Unanswered from the reply's
// text and status.
constexpr std::string_view kCategory = "ApiClient";
constexpr std::chrono::seconds kRequestTimeout{60};

// Used only in the serialisation error log. A null entry prints as empty parentheses, and missing
// ids print as "nil".
std::string printed(const std::vector<std::shared_ptr<OfflineAction>>& actions) {
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto& action = actions[i];
        out << (i ? ", " : "") << "OfflineAction(";
        if (action)
            out << "ItemId: " << action->itemId().value_or("nil") << ", ServerId: " << action->serverId().value_or("nil")
                << ", UserId: " << action->userId().value_or("nil") << ", PositionTicks: " << action->positionTicks()
                << ", Type: " << action->type();
        out << ")";
    }
    out << "]";
    return out.str();
}

// A POST that sends and accepts JSON, used for creating sync jobs and for `syncData`.
platform::HttpRequest jsonRequest(const std::string& url, std::string body) {
    platform::HttpRequest request(url);
    request.method = "POST";
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    request.setValue("application/json", "Accept");
    request.body = std::move(body);
    return request;
}

} // namespace

void ApiClient::reportOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions,
                                     DeliveryCompletion completion) {
    auto url = getUrl("Sync/OfflineActions", {});
    if (!url) {
        log("Error: reportOfflineActions invalid url", kCategory);
        // No URL counts as Unanswered with status 0, like a request that never got through.
        completion(Delivery::Unanswered, 0);
        return;
    }
    std::string body;
    bool encoded = true;
    // Offline actions are store records, which are read on the main queue only.
    platform::MainQueue::sync([&] {
        try {
            // Encoding blocks the caller until the main queue has run it, so `body` and `encoded`
            // are set before they are read below.
            body = json::encode(actions);
        } catch (const std::exception&) {
            log("Error: reportOfflineActions error serializing actions " + printed(actions), kCategory);
            encoded = false;
        }
    });
    if (!encoded) {
        completion(Delivery::Unanswered, 0);
        return;
    }
    auto request = authorizedPost(*url, std::move(body));
    log("Getting response from " + *url, kCategory);
    sendForResult(std::move(request), true, [urlText = *url, completion = std::move(completion)](platform::HttpResult result) {
        // A transport error or a missing response gives status 0.
        const int status = !result.error && result.response ? result.response->statusCode : 0;
        const auto text = replyText(result, urlText);
        log("reportOfflineActions response: " + text.value_or("nil"), kCategory);
        // Any reply text counts as Accepted, whatever the status. With no text, status 0 or 500
        // and above is Unanswered, for example 503, and any other status is Refused, for example
        // 401.
        if (text)
            completion(Delivery::Accepted, status);
        else if (status == 0 || status >= 500)
            completion(Delivery::Unanswered, status);
        else
            completion(Delivery::Refused, status);
    });
}

void ApiClient::reportOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions) {
    // Sends without telling anyone the outcome; only the log shows it.
    reportOfflineActions(actions, [](Delivery, int) {});
}

void ApiClient::getReadySyncItems(json::DecodingOptions, std::shared_ptr<platform::SerialQueue>,
                                  SyncItemsCompletion completion) {
    // Asks for the items ready for this device, with the device id as "TargetId".
    auto url = getUrl("Sync/Items/Ready", {{"TargetId", deviceInfo().deviceId}});
    if (!url) {
        const std::string message = "Error: getReadySyncItems invalid url";
        log(message, kCategory);
        completion(std::nullopt, MessageError(message));
        return;
    }
    platform::HttpRequest request(*url);
    request.timeoutInterval = kRequestTimeout;
    getResponse<std::vector<SyncJobItem>>(std::move(request), {}, nullptr, std::move(completion));
}

void ApiClient::getReadySyncItems(SyncItemsCompletion completion) {
    getReadySyncItems({}, nullptr, std::move(completion));
}

void ApiClient::getSyncJobForDownloadItem(const BaseItemDto& item, SyncJobCompletion completion) {
    // The parent id is preferred, then the album id, then an empty string. A missing user id is
    // also sent as an empty string.
    const SyncJobRequest jobRequest(deviceInfo().deviceId, {item.id()},
                                    item.ParentId ? *item.ParentId : item.AlbumId.value_or(""), userId().value_or(""),
                                    false, false, 1, true);
    auto url = getUrl("Sync/Jobs", {});
    if (!url) {
        log("Error: getSyncJobForDownloadItem invalid url", kCategory);
        completion(std::nullopt);
        return;
    }
    std::string body;
    try {
        body = json::encode(jobRequest);
    } catch (const std::exception&) {
        log("Error: getSyncJobForDownloadItem error serializing SyncJobRequest", kCategory);
        completion(std::nullopt);
        return;
    }
    getResponse<SyncJobCreationResult>(
        jsonRequest(*url, std::move(body)), {}, nullptr,
        [completion = std::move(completion)](std::optional<SyncJobCreationResult> result, std::optional<MessageError>) {
            completion(std::move(result));
        });
}

// No completion is taken; only the log shows the reply.
void ApiClient::reportSyncJobItemTransferred(std::int64_t syncJobItemId) {
    auto url = getUrl("Sync/JobItems/" + std::to_string(syncJobItemId) + "/Transferred", {});
    if (!url) {
        log("Error: reportSyncJobItemTransferred invalid url", kCategory);
        return;
    }
    platform::HttpRequest request(*url);
    request.method = "POST";
    request.timeoutInterval = kRequestTimeout;
    send(std::move(request), [](std::optional<std::string> text) {
        log("reportSyncJobItemTransferred response: " + text.value_or("nil"), kCategory);
    });
}

void ApiClient::syncData(const std::vector<std::string>& localItemIds, std::shared_ptr<platform::SerialQueue> queue,
                         SyncDataCompletion completion) {
    auto url = getUrl("Sync/Data", {});
    if (!url) {
        const std::string message = "Error: syncData invalid url";
        log(message, kCategory);
        completion(std::nullopt, MessageError(message));
        return;
    }
    std::string body;
    try {
        body = json::encode(SyncDataRequest(deviceInfo().deviceId, localItemIds));
    } catch (const std::exception&) {
        const std::string message = "Error: syncData error serializing SyncDataRequest";
        log(message, kCategory);
        completion(std::nullopt, MessageError(message));
        return;
    }
    // `queue` is handed to `getResponse` as it is; the overload below passes `nullptr`.
    getResponse<SyncDataResponse>(jsonRequest(*url, std::move(body)), {}, std::move(queue), std::move(completion));
}

void ApiClient::syncData(const std::vector<std::string>& localItemIds, SyncDataCompletion completion) {
    syncData(localItemIds, nullptr, std::move(completion));
}

} // namespace quro
