// The client of one media server: its identity, address and token, URL building, the
// authorization header and the three request workers every endpoint uses.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/DeviceInfo.h"
#include "QuroKitModel/ImageOptions.h"
#include "QuroKitModel/ManagedObjectContext.h"
#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/PlaybackProgressInfo.h"
#include "QuroKitModel/PlaybackStopInfo.h"
#include "QuroKitModel/ServerInfo.h"
#include "QuroKitModel/SyncDataResponse.h"
#include "QuroKitModel/SyncJobCreationResult.h"
#include "QuroKitModel/SyncJobItem.h"
#include "QuroKitModel/UserItemDataDto.h"
#include "connection/EndpointInfo.h"
#include "connection/GetItemsResponse.h"
#include "platform/Date.h"
#include "platform/HttpSession.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "platform/MessageError.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// Logs "Error deserializing json (N bytes)" for a reply of N bytes, two line feeds, "Error: " and
/// the error (for a decoding error its kind and key path). Never the reply itself: it may hold
/// secrets and be of any size.
void logDecodingFailure(std::size_t replyLength, const std::string& error);

/// Fields are guarded by one lock, so callers on any thread see whole values. Request workers
/// return at once; their completions run on the shared session's delegate queue (or, for
/// `getResponse`, on the queue the caller names). Every log line goes to category "ApiClient".
///
/// Clients are shared (`std::make_shared`): an address race keeps its client alive until it ends.
class ApiClient : public std::enable_shared_from_this<ApiClient> {
public:
    using Query = std::map<std::string, std::string>;
    using TextCompletion = std::function<void(std::optional<std::string> text)>;
    using ReconnectCompletion = std::function<void(std::optional<std::string> address, std::optional<MessageError> error)>;

    /// Time between the starts of two probes of one address race.
    static constexpr std::chrono::milliseconds probeStagger{200};
    template <class T> using ResponseCompletion = std::function<void(std::optional<T> value, std::optional<MessageError> error)>;

    /// The platform's earliest date, which never-reached servers report.
    static constexpr platform::Date distantPast{-63114076800.0};

    ApiClient(ServerInfo serverInfo, DeviceInfo deviceInfo);
    virtual ~ApiClient() = default;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    virtual ServerInfo serverInfo() const;
    virtual std::optional<std::string> serverAddress() const;
    virtual std::string serverName() const;
    virtual std::optional<std::string> userId() const;
    virtual std::string serverId() const;
    virtual std::string deviceId() const;
    /// `serverInfo.DateLastAccessed`, or `distantPast` when it is not set.
    virtual platform::Date dateLastAccessed() const;
    /// None when no token is stored or the stored token is empty.
    virtual std::optional<std::string> accessToken() const;
    /// Stores the token exactly as given (an empty text included).
    virtual void setAccessToken(std::string token);
    virtual void clearAccessToken();
    /// Replaces the record; the token is not touched. A chosen `serverAddress` that is none of the
    /// new record's addresses is dropped, so that the next request races the record's own.
    virtual void updateServerInfo(ServerInfo serverInfo);
    virtual void clearServerAddress();

    const DeviceInfo& deviceInfo() const { return deviceInfo_; }

    /// The base address with one trailing "/" dropped, "/quro" appended unless it already ends
    /// with "/quro" or "/corvandel" (any letter case), "/" unless the path starts with one, the
    /// path, and the query (always present: an empty one leaves a trailing "?"). None when that
    /// does not parse as a URL. Query names and values are percent-encoded.
    virtual std::optional<std::string> buildUrl(const std::string& baseAddress, const std::string& path, const Query& query) const;

    /// A copy of `request` whose "X-Quro-Authorization" names the device, application and user:
    /// "Corvandel Device=<name, percent-encoded>,DeviceId=...,Version=...,Client=...,Token=...".
    static platform::HttpRequest addAuthorizationHeader(platform::HttpRequest request, const DeviceInfo& deviceInfo,
                                                        const std::optional<std::string>& token);

    /// Sends `request` with the authorization header on the shared session and decodes a 2xx
    /// reply as `T` with `decoder`. A decoder carrying a store context under
    /// `CodingUserInfoKey::managedObjectContext` decodes on the main queue (synchronously). The
    /// completion runs once: on `queue` when one is given, else on the session's delegate queue.
    template <class T>
    void getResponse(platform::HttpRequest request, json::DecodingOptions decoder, std::shared_ptr<platform::SerialQueue> queue,
                     ResponseCompletion<T> completion);

    /// POSTs `body` as JSON to `url`; the completion gets the reply text, the status code as text
    /// for an empty 2xx reply, or none. Answers the request's task, which the caller may cancel.
    virtual std::shared_ptr<platform::HttpTask> post(const std::string& url, std::string body, TextCompletion completion);

    /// Sends a prepared request with the authorization header; the reply as for `post`.
    virtual void send(platform::HttpRequest request, TextCompletion completion);

    /// The address race (and tests) set the base address in use.
    void setServerAddress(std::optional<std::string> address);

    /// The client's base addresses in the order they are tried: a loop-back `ManualAddress`, then
    /// `LocalAddress`, `ManualAddress`, `RemoteAddress`; each text once, taken as it is.
    std::vector<std::string> candidateAddresses() const;

    /// Chooses `serverAddress` and reports it (or why none could be chosen) once, always
    /// asynchronously, on `queue` (none: the main queue). A known address is reported at once;
    /// a single candidate is taken without a probe; otherwise every candidate is probed
    /// ("system/info/public?format=json"), `probeStagger` apart on the shared scheduler, and the
    /// first to answer at all (any status) wins. When every probe fails the last transport error is
    /// reported. One race runs at a time per client: callers arriving during a race get its result.
    void tryReconnect(std::shared_ptr<platform::SerialQueue> queue, ReconnectCompletion completion);

    /// `buildUrl` on `serverAddress`; when no address is known, logs, starts a race and answers none.
    std::optional<std::string> getUrl(const std::string& path, const Query& query);

    /// Logs "tryReconnect to server" and starts a race whose result nobody waits for.
    void reconnect();

    /// Play-session id of the next universal audio URL; each call hands out the next one.
    std::int64_t takeStartingPlaySession();
    std::int64_t startingPlaySession() const;
    /// When the progress throttle last let a time update through, on the shared scheduler's
    /// clock; none (the distant past) at creation and after every other event.
    std::optional<platform::Scheduler::TimePoint> lastPlaybackProgressReport() const;
    /// The position of the last progress report the throttle let through, in milliseconds, not
    /// ticks; 0 at creation.
    std::int64_t lastPlaybackProgressReportTicks() const;

    // Playback reports. Each returns at once and has no completion: the reply is logged
    // ("reportPlaybackStart response: " and the reply text or "nil", and the like), and a report
    // that cannot be sent is logged and lost. The server takes them in the order they were made,
    // each once it has answered the one before (while 32 wait, a new progress is dropped). A report
    // the server has not answered within `reportTurnLimit` of the shared scheduler's clock lets the
    // next one go and is ended: a server that holds or trickles its answers delays each report by
    // at most that much, and holds the connection of one report at a time.

    static constexpr std::chrono::seconds reportTurnLimit{10};

    /// How a report takes its turn: after the reports before it, or at once, for the stop at the
    /// application's end, which waits behind no report (the starts and stops still waiting go out
    /// with it, their progress is dropped).
    enum class ReportTurn { inTurn, atOnce };

    /// POST "Sessions/Playing".
    virtual void reportPlaybackStart(const PlaybackProgressInfo& info);
    /// POST "Sessions/Playing/Stopped". `answered`, when given, runs once the server has answered
    /// or the report failed (or was kept offline), on the session's delegate queue or the caller's.
    virtual void reportPlaybackStopped(const PlaybackStopInfo& info, std::function<void()> answered = {},
                                       ReportTurn turn = ReportTurn::inTurn);
    /// Every event other than a time update goes through at once, and so does the time update after
    /// it. A time update goes through when more than 9,999 ms of the shared scheduler's clock have
    /// passed since the last one that did, or sooner when its position is more than 9,999 ms away
    /// from where steady playback would be (a seek), but never sooner at position 0. What goes
    /// through reaches `reportPlaybackProgress` of the most derived client.
    virtual void reportPlaybackProgressThrottled(const PlaybackProgressInfo& info);
    /// POST "Sessions/Playing/Progress".
    virtual void reportPlaybackProgress(const PlaybackProgressInfo& info);

    /// Runs `send` once every report handed over before it is done or has had its time
    /// (`reportTurnLimit`), or at once for `ReportTurn::atOnce`; `send` calls its argument once the
    /// server has answered or the report failed, and answers the task it started (none for none),
    /// which is cancelled when it has had its time. For the playback reports.
    using ReportSend = std::function<std::shared_ptr<platform::HttpTask>(std::function<void()> done)>;
    void sendReportInTurn(ReportSend send, bool progress, ReportTurn turn = ReportTurn::inTurn);
    /// Whether a playback report sent in turn is on its way (within its time) or waits.
    bool hasReportsInTurn() const;

    /// POST "Items/<itemId>/PlaybackInfo" for the signed-in user, as a playback from the start: the
    /// play session the server opens for it. The completion runs once, on the session's delegate
    /// queue, with the reply's "PlaySessionId", or none (no address, a failure, a reply without one).
    using PlaySessionCompletion = std::function<void(std::optional<std::string> playSessionId)>;
    virtual void openPlaySession(const std::string& itemId, PlaySessionCompletion completion);

    // Sync. A call that cannot build its URL or body logs why ("Error: <name> invalid url", "Error:
    // <name> error serializing ...") and completes at once on the caller's thread; otherwise its
    // completion runs on the shared session's queue (`syncData`: on the caller's queue when given).
    // Every completion runs exactly once.

    /// How a server took a delivery: accepted (a 2xx reply); refused (any other reply below 500,
    /// which sending the same again would only repeat); or unanswered (no reply, a 5xx reply, or
    /// nothing could be sent), worth sending again later.
    enum class Delivery { Accepted, Refused, Unanswered };
    /// `status`: the reply's HTTP status, 0 without a reply.
    using DeliveryCompletion = std::function<void(Delivery delivery, int status)>;
    using SyncItemsCompletion =
        std::function<void(std::optional<std::vector<SyncJobItem>> items, std::optional<MessageError> error)>;
    using SyncJobCompletion = std::function<void(std::optional<SyncJobCreationResult> result)>;
    using SyncDataCompletion =
        std::function<void(std::optional<SyncDataResponse> response, std::optional<MessageError> error)>;

    /// POST "Sync/OfflineActions" with the actions as one JSON array (an empty list too). The
    /// completion tells how the server took them, so that the caller keeps them only while the
    /// server could not answer; the reply is logged ("reportOfflineActions response: ...").
    virtual void reportOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions,
                                      DeliveryCompletion completion);
    /// The same for a caller that does not wait for the outcome.
    void reportOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions);

    /// GET "Sync/Items/Ready" with the one query item "TargetId" = the device id. `decoder` and
    /// `queue` are not used: the reply is decoded with default options and the completion runs on
    /// the shared session's queue.
    virtual void getReadySyncItems(json::DecodingOptions decoder, std::shared_ptr<platform::SerialQueue> queue,
                                   SyncItemsCompletion completion);
    void getReadySyncItems(SyncItemsCompletion completion);

    /// POST "Sync/Jobs" asking for a job of this one item for this device and the record's user
    /// (none: empty): `ParentId` the item's parent, else its album, else empty; `ItemLimit` 1,
    /// `Downloaded` true. The new job, or none on any failure.
    virtual void getSyncJobForDownloadItem(const BaseItemDto& item, SyncJobCompletion completion);

    /// POST "Sync/JobItems/<id>/Transferred" with no body; the outcome is only logged.
    virtual void reportSyncJobItemTransferred(std::int64_t syncJobItemId);

    /// POST "Sync/Data" naming this device and the ids of the items it holds, in order; the answer
    /// names the items to remove.
    virtual void syncData(const std::vector<std::string>& localItemIds, std::shared_ptr<platform::SerialQueue> queue,
                          SyncDataCompletion completion);
    void syncData(const std::vector<std::string>& localItemIds, SyncDataCompletion completion);

    // Library. Ids and user ids go into paths percent-encoded as one segment each; queries go out
    // by the rule of `buildUrl`, so no value can add a parameter. A call that cannot build its URL
    // (no address, no user id where one is needed) logs "Error: <name> invalid url" and completes
    // at once on the caller's thread; otherwise the completion runs on the shared session's queue.
    // Every completion runs exactly once; failed requests give none (already logged).

    using ItemsResponseCompletion = std::function<void(std::optional<GetItemsResponse> response)>;
    using ItemListCompletion = std::function<void(std::optional<std::vector<std::shared_ptr<BaseItemDto>>> items)>;
    /// The items or none, and the total record count (0 with none).
    using CountedItemsCompletion =
        std::function<void(std::optional<std::vector<std::shared_ptr<BaseItemDto>>> items, std::int64_t totalRecordCount)>;
    using ItemCompletion = std::function<void(std::shared_ptr<BaseItemDto> item)>;
    using ItemErrorCompletion = std::function<void(std::shared_ptr<BaseItemDto> item, std::optional<MessageError> error)>;
    using UserDataCompletion = std::function<void(std::shared_ptr<UserItemDataDto> userData)>;
    using BitrateCompletion = std::function<void(std::int64_t bitsPerSecond)>;

    /// Bitrate asked for when the server's network position is unknown.
    static constexpr std::int64_t fallbackStreamingBitrate = 1500000;
    /// Bitrate asked for inside the server's network; also the ceiling of an unbounded estimate.
    static constexpr std::int64_t inNetworkStreamingBitrate = 140000000;

    /// "Items/<id>/Images/<type>[/<index>]" with the caller's query, every set option replacing the
    /// caller's entry of its name. None (after starting a race) when no address is known.
    std::optional<std::string> getImageUrl(const std::string& itemId, const ImageOptions& options, Query query);

    /// GET "Users/<user>/Views"; the user is `userId`, else the record's `UserId`.
    void getUserViews(const std::optional<std::string>& userId, const Query& query, ItemsResponseCompletion completion);
    /// The same, handing over the items alone.
    void getUserViews(const std::optional<std::string>& userId, const Query& query, ItemListCompletion completion);

    /// GET "Users/<user>/Items/<id>", or "Items/<id>" without a user id, decoded with `decoder` (into
    /// the offline store when it carries the store's context). The record's user id is not used.
    void getItem(const std::optional<std::string>& userId, const std::string& itemId, json::DecodingOptions decoder,
                 ItemCompletion completion);
    /// The same, passing on the error: the text "Error: getItem invalid url" without a URL, else
    /// that of `getResponse`.
    void getItem(const std::optional<std::string>& userId, const std::string& itemId, json::DecodingOptions decoder,
                 ItemErrorCompletion completion);

    /// GET "Users/<user>/Items", or "Items" without a user id.
    void getItems(const std::optional<std::string>& userId, const Query& query, ItemsResponseCompletion completion);
    void getItems(const std::optional<std::string>& userId, const Query& query, CountedItemsCompletion completion);
    /// The same, passing on the error (MessageError::isNoAnswer when the server never answered).
    void getItems(const std::optional<std::string>& userId, const Query& query,
                  ResponseCompletion<GetItemsResponse> completion);

    /// GET "Users/<user>/Items/Latest" (a plain list); the user is `userId`, else the record's.
    void getLatestItems(const std::optional<std::string>& userId, const Query& query, ItemListCompletion completion);

    /// GET "Artists".
    void getArtistItems(const Query& query, ItemsResponseCompletion completion);
    void getArtistItems(const Query& query, CountedItemsCompletion completion);
    void getArtistItems(const Query& query, ResponseCompletion<GetItemsResponse> completion);

    /// GET "Artists/AlbumArtists" (logged as getArtistItems).
    void getAlbumArtists(const Query& query, ItemsResponseCompletion completion);

    /// GET "Genres" with "UserId" set to the record's user id, or removed when it has none (logged
    /// as getArtistItems).
    void getGenres(Query query, ItemsResponseCompletion completion);
    void getGenres(Query query, CountedItemsCompletion completion);

    /// "Audio/<item id>/universal" with UserId, DeviceId, api_key, PlaySessionId, StartTimeTicks,
    /// EnableRedirection "true" and EnableRemoteMedia always, the other keys only when given. None
    /// without a stored token (the play-session counter then stays); otherwise the counter moves on
    /// even when no URL can be built.
    std::optional<std::string> getUniversalAudioUrl(const BaseItemDto& item, const std::optional<std::string>& transcodingContainer,
                                                    const std::optional<std::string>& transcodingProtocol,
                                                    const std::optional<std::string>& audioCodec,
                                                    const std::optional<std::string>& container,
                                                    std::optional<std::int64_t> maxStreamingBitrate,
                                                    std::optional<std::int64_t> maxAudioSampleRate,
                                                    std::optional<std::int64_t> maxAudioBitDepth, std::int64_t startPositionTicks,
                                                    bool enableRemoteMedia);

    /// The largest bitrate to stream at, from the server's view of the client ("System/Endpoint"):
    /// `inNetworkStreamingBitrate` inside its network, the bandwidth estimate outside it,
    /// `fallbackStreamingBitrate` when the server's answer is missing. The answer is kept in
    /// `endpointInfo` until the address changes, so later calls need no request.
    void getMaxStreamingBitrate(BitrateCompletion completion);

    /// POST (add) or DELETE (remove) "Users/<record's user>/FavoriteItems/<id>"; the item's user data.
    void favoriteItem(const std::string& itemId, bool isFavorite, UserDataCompletion completion);

    /// The server's last answer to "System/Endpoint" on the current address, or none.
    std::optional<EndpointInfo> endpointInfo() const;

    /// Where the bandwidth estimate (bits per second) comes from; read each time an out-of-network
    /// bitrate is decided. Process-wide; nullptr restores the default, the shared connection
    /// manager's `maxBandwidth`.
    static void setMaxBandwidthProvider(std::function<double()> provider);
    static double maxBandwidth();
    /// The estimate as a whole bitrate, the fraction dropped, at most `inNetworkStreamingBitrate`
    /// (an unknown radio's estimate is unbounded or infinite); a negative estimate gives 0, a NaN
    /// `fallbackStreamingBitrate`.
    static std::int64_t bitrateFromBandwidth(double estimate);

protected:
    /// The part of `getResponse` that does not depend on the reply type: sends, checks and hands
    /// the body of a 2xx reply to `decode`, or the failure's message to `fail`.
    void fetch(platform::HttpRequest request, std::function<void(const std::string& body, const std::string& urlText)> decode,
               std::function<void(MessageError error)> fail);

private:
    class AddressRace;
    struct Waiter {
        std::shared_ptr<platform::SerialQueue> queue;
        ReconnectCompletion completion;
    };

    void joinOrRetry(const std::shared_ptr<AddressRace>& race, std::shared_ptr<platform::SerialQueue> queue,
                     ReconnectCompletion completion);
    std::shared_ptr<platform::HttpTask> sendForText(platform::HttpRequest request, const std::string& urlText,
                                                    TextCompletion completion, bool upload);
    /// The text `post` hands over for a result: the reply's text, or its status for an empty 2xx
    /// reply; none (logged) for a failure or any other status.
    static std::optional<std::string> replyText(platform::HttpResult& result, const std::string& urlText);
    /// Sends on the shared session (as an upload when `upload`) and hands over the whole result;
    /// answers the task.
    static std::shared_ptr<platform::HttpTask> sendForResult(platform::HttpRequest request, bool upload,
                                                             std::function<void(platform::HttpResult)> reply);
    /// A JSON POST of `body` to `url` with the authorization header.
    platform::HttpRequest authorizedPost(const std::string& url, std::string body);
    /// Sends the playback report of turn `turn`; once it is done, or has had its time, the next
    /// waiting one goes.
    void sendReport(ReportSend send, std::uint64_t turn);
    /// Ends turn `turn` when it is still the current one.
    void passReportTurn(std::uint64_t turn, bool timedOut);
    /// Applies the progress throttle to one report and notes what went through; true when it goes.
    bool passesProgressThrottle(const PlaybackProgressInfo& info);
    /// Call with `mutex_` held.
    void forgetEndpointInfo();
    void decideStreamingBitrate(const std::optional<EndpointInfo>& info, BitrateCompletion completion);

    mutable std::mutex mutex_;
    const DeviceInfo deviceInfo_;
    ServerInfo serverInfo_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> serverAddress_;
    std::int64_t startingPlaySession_;
    std::optional<platform::Scheduler::TimePoint> lastPlaybackProgressReport_; // none: the distant past
    std::int64_t lastPlaybackProgressReportTicks_ = 0;
    struct WaitingReport {
        ReportSend send;
        bool progress = false;
    };
    std::deque<WaitingReport> waitingReports_;
    bool reportOnItsWay_ = false;
    /// Counts the reports sent in turn: the one on its way, when there is one, is the last.
    std::uint64_t reportTurn_ = 0;
    std::shared_ptr<AddressRace> race_;
    std::optional<EndpointInfo> endpointInfo_;
    /// Moves on whenever the address is set or cleared; a reply to an older one is not kept.
    std::uint64_t addressGeneration_ = 0;
};

template <class T>
void ApiClient::getResponse(platform::HttpRequest request, json::DecodingOptions decoder,
                            std::shared_ptr<platform::SerialQueue> queue, ResponseCompletion<T> completion) {
    auto deliver = [queue, completion](std::optional<T> value, std::optional<MessageError> error) {
        if (queue)
            queue->async([completion, value = std::move(value), error = std::move(error)] { completion(value, error); });
        else
            completion(std::move(value), std::move(error));
    };
    auto decode = [decoder = std::move(decoder), deliver](const std::string& body, const std::string&) {
        auto context = decoder.userInfo.find(CodingUserInfoKey::managedObjectContext);
        const bool inStore = context != decoder.userInfo.end() &&
                             std::any_cast<std::shared_ptr<ManagedObjectContext>>(&context->second) != nullptr;
        std::optional<T> value;
        std::optional<MessageError> error;
        auto run = [&] {
            try {
                value = json::decode<T>(body, decoder);
            } catch (const std::exception& failure) {
                logDecodingFailure(body.size(), failure.what());
                error = MessageError(failure.what());
            }
        };
        if (inStore)
            platform::MainQueue::sync(run);
        else
            run();
        deliver(std::move(value), std::move(error));
    };
    fetch(std::move(request), std::move(decode), [deliver](MessageError error) { deliver(std::nullopt, std::move(error)); });
}

} // namespace quro
