// The client's playback reports and the progress throttle in front of them.
#include "connection/ApiClient.h"

#include "QuroKitModel/RawStringEnum.h"
#include "platform/Log.h"
#include "platform/Scheduler.h"
#include "platform/UrlComponents.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace quro {

namespace {

// Sends the start, progress and stop reports as JSON posts, one at a time and in order. While a
// report is on its way, later ones wait in `waitingReports_`. The turn of the report on its way
// ends on its reply or after `reportTurnLimit`, whichever comes first, and the next waiting report
// then goes. `reportOnItsWay_`, the turn counter `reportTurn_` and the queue are shared under
// `mutex_`. A report sent `atOnce` sends the waiting starts and stops immediately and drops
// waiting progress. In front of progress sits a throttle that skips time updates close to the last
// one sent.
constexpr std::string_view kCategory = "ApiClient";
// Ticks are 100-nanosecond units, so 10000 of them make one millisecond.
constexpr std::int64_t kTicksPerMillisecond = 10000;
/// A time update closer than this to the last one (in time, and in position beyond steady
/// playback) is not sent.
constexpr std::int64_t kThrottleMilliseconds = 9999;
/// Reports waiting for the one on its way; beyond it, progress is dropped (starts and stops wait).
constexpr std::size_t kMostWaitingReports = 32;

template <class T> void printOptional(std::ostream& out, std::string_view name, const std::optional<T>& value) {
    out << ", " << name << ": ";
    if (value)
        out << *value;
    else
        out << "nil";
}

// Used only in the log line written when a report cannot be serialised.
std::string printed(const PlaybackProgressInfo& info) {
    std::ostringstream out;
    out << std::boolalpha << "PlaybackProgressInfo(ItemId: " << info.ItemId << ", MediaSourceId: " << info.MediaSourceId
        << ", PlaySessionId: " << info.PlaySessionId << ", EventName: " << caseName(info.EventName)
        << ", IsPaused: " << info.IsPaused << ", PlaybackRate: " << info.PlaybackRate;
    printOptional(out, "PositionTicks", info.PositionTicks);
    printOptional(out, "RunTimeTicks", info.RunTimeTicks);
    out << ")";
    return out.str();
}

std::string printed(const PlaybackStopInfo& info) {
    std::ostringstream out;
    out << std::boolalpha << "PlaybackStopInfo(ItemId: " << info.ItemId << ", MediaSourceId: " << info.MediaSourceId
        << ", PlaySessionId: " << info.PlaySessionId;
    printOptional(out, "PositionTicks", info.PositionTicks);
    printOptional(out, "Failed", info.Failed);
    out << ")";
    return out.str();
}

/// The request of a report on its way, ended once the report has had its time: a server that
/// trickles its answer a byte before each idle time-out would otherwise hold one more connection
/// open for every report that passed its turn.
class ReportRequest {
public:
    // If `end` has already run, for example because the time limit passed before `send` returned
    // its task, the task is cancelled at once. Otherwise it is kept for a later `end`.
    void hold(std::shared_ptr<platform::HttpTask> task) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                task_ = std::move(task);
                return;
            }
        }
        if (task)
            task->cancel();
    }

    // Marks the request as ended, so a task handed to `hold` afterwards is also cancelled. The
    // task is cancelled outside the lock.
    void end() {
        std::shared_ptr<platform::HttpTask> task;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            task = std::move(task_);
        }
        if (task)
            task->cancel();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<platform::HttpTask> task_;
    bool ended_ = false;
};

/// Posts one report to `path`; `responsePrefix` starts the line that logs the reply.
template <class Report>
void postReport(ApiClient& client, std::string_view name, const std::string& path, std::string_view recordType,
                const Report& report, std::string responsePrefix, std::function<void()> answered = {},
                ApiClient::ReportTurn turn = ApiClient::ReportTurn::inTurn) {
    auto url = client.getUrl(path, {});
    if (!url) {
        log("Error: " + std::string(name) + " invalid url", kCategory);
        // Without a URL or a body the report takes no turn, and `answered` still runs right away.
        if (answered)
            answered();
        return;
    }
    std::string body;
    try {
        body = json::encode(report);
    } catch (const std::exception&) {
        log("Error: " + std::string(name) + " error serializing " + std::string(recordType) + " " + printed(report),
            kCategory);
        if (answered)
            answered();
        return;
    }
    // Only progress is identified here, by its name, because only progress may be dropped when the
    // waiting queue is full.
    const bool progress = name == "reportPlaybackProgress";
    client.sendReportInTurn(
        [&client, url = std::move(*url), body = std::move(body), prefix = std::move(responsePrefix),
         answered = std::move(answered)](std::function<void()> done) mutable {
            // Returns the post's task so `sendReport` can cancel it. On the reply, `answered` runs
            // first, then `done`, which passes the turn.
            return client.post(url, std::move(body),
                               [prefix = std::move(prefix), answered = std::move(answered),
                                done = std::move(done)](std::optional<std::string> text) {
                                   log(prefix + text.value_or("nil"), kCategory);
                                   if (answered)
                                       answered();
                                   done();
                               });
        },
        progress, turn);
}

} // namespace

void ApiClient::sendReportInTurn(ReportSend send, bool progress, ReportTurn turn) {
    // A client nobody shares cannot be found again when a reply comes: it sends at once.
    if (weak_from_this().expired()) {
        send([] {});
        return;
    }
    std::uint64_t sent = 0;
    std::deque<WaitingReport> waiting;
    {
        std::lock_guard lock(mutex_);
        if (turn == ReportTurn::atOnce) {
            // Nothing is sent after it: the starts and stops that wait go now, in their order, and
            // the turn of the report on its way ends unheard.
            waiting.swap(waitingReports_);
            reportOnItsWay_ = false;
            // Advancing the counter means that a late reply or time-out from the cut-off turn no
            // longer matches in `passReportTurn`, so it is ignored.
            ++reportTurn_;
        } else if (reportOnItsWay_) {
            // A server that answers nothing would otherwise gather every progress until the end.
            if (progress && waitingReports_.size() >= kMostWaitingReports) {
                log("reportPlaybackProgress dropped: the server has not answered the reports before it", kCategory);
                return;
            }
            waitingReports_.push_back({std::move(send), progress});
            return;
        } else {
            reportOnItsWay_ = true;
            // For example, a counter of 4 gives this report turn 5.
            sent = ++reportTurn_;
        }
    }
    // These are sent outside the lock, each with a no-op `done`, so none of them holds a turn. The
    // waiting starts and stops go first, in queue order, and this report goes last. Waiting
    // progress is discarded.
    if (turn == ReportTurn::atOnce) {
        for (auto& report : waiting)
            if (!report.progress)
                report.send([] {});
        send([] {});
        return;
    }
    sendReport(std::move(send), sent);
}

// True from the moment a report takes its turn until a reply or time-out finds nothing left
// waiting.
bool ApiClient::hasReportsInTurn() const {
    std::lock_guard lock(mutex_);
    return reportOnItsWay_;
}

// Whichever comes first, the reply's `done` or the time limit, passes turn `turn`. The other one
// then finds the turn number moved on, or no report on its way, and does nothing. Only the time
// limit ends the request.
void ApiClient::sendReport(ReportSend send, std::uint64_t turn) {
    const auto request = std::make_shared<ReportRequest>();
    const auto limit = platform::Scheduler::shared().schedule(
        std::chrono::duration_cast<std::chrono::milliseconds>(reportTurnLimit), [weak = weak_from_this(), turn, request] {
            if (const auto client = weak.lock())
                client->passReportTurn(turn, true);
            request->end();
        });
    request->hold(send([weak = weak_from_this(), turn, limit] {
        limit.cancel();
        if (const auto client = weak.lock())
            client->passReportTurn(turn, false);
    }));
}

void ApiClient::passReportTurn(std::uint64_t turn, bool timedOut) {
    ReportSend next;
    std::uint64_t nextTurn = 0;
    {
        std::lock_guard lock(mutex_);
        // Stale turns are ignored. For example, if turn 5 is answered while two reports wait, the
        // next one gets turn 6, and the time limit of turn 5 firing later returns here.
        if (!reportOnItsWay_ || turn != reportTurn_)
            return;
        if (timedOut)
            log("A playback report has had no answer for " + std::to_string(reportTurnLimit.count()) +
                    " s: it ends and the next one goes",
                kCategory);
        if (waitingReports_.empty()) {
            reportOnItsWay_ = false;
            return;
        }
        next = std::move(waitingReports_.front().send);
        waitingReports_.pop_front();
        nextTurn = ++reportTurn_;
    }
    // The next report is sent outside the lock, and this call returns before its reply arrives.
    sendReport(std::move(next), nextTurn);
}

std::optional<platform::Scheduler::TimePoint> ApiClient::lastPlaybackProgressReport() const {
    std::lock_guard lock(mutex_);
    return lastPlaybackProgressReport_;
}

std::int64_t ApiClient::lastPlaybackProgressReportTicks() const {
    std::lock_guard lock(mutex_);
    return lastPlaybackProgressReportTicks_;
}

void ApiClient::reportPlaybackStart(const PlaybackProgressInfo& info) {
    postReport(*this, "reportPlaybackStart", "Sessions/Playing", "PlaybackProgressInfo", info,
               "reportPlaybackStart response: ");
}

void ApiClient::openPlaySession(const std::string& itemId, PlaySessionCompletion completion) {
    const auto user = userId();
    // A user id is required. Without one there is no URL and the caller gets `nullopt`.
    auto url = user ? getUrl("Items/" + platform::UrlComponents::percentEncodePathSegment(itemId) + "/PlaybackInfo",
                             {{"UserId", *user}})
                    : std::nullopt;
    if (!url) {
        log("Error: openPlaySession invalid url", kCategory);
        completion(std::nullopt);
        return;
    }
    const json::Value request = {
        {"UserId", *user}, {"StartTimeTicks", 0}, {"IsPlayback", true}, {"AutoOpenLiveStream", true}};
    // This post goes out directly and does not take a report turn.
    post(*url, json::serialize(request), [completion = std::move(completion)](std::optional<std::string> text) {
        std::optional<std::string> playSessionId;
        try {
            // A missing reply, JSON that cannot be parsed, or a missing or non-string
            // "PlaySessionId" all end in `nullopt`. Parse errors are caught just below.
            const auto reply = text ? json::parse(*text) : json::Value();
            if (reply.is_object() && reply.contains("PlaySessionId") && reply["PlaySessionId"].is_string())
                playSessionId = reply["PlaySessionId"].get<std::string>();
        } catch (const std::exception&) {
        }
        if (!playSessionId)
            log("openPlaySession: no play session in the reply", kCategory);
        completion(std::move(playSessionId));
    });
}

void ApiClient::reportPlaybackStopped(const PlaybackStopInfo& info, std::function<void()> answered, ReportTurn turn) {
    postReport(*this, "reportPlaybackStopped", "Sessions/Playing/Stopped", "PlaybackStopInfo", info,
               "reportPlaybackStopped response: ", std::move(answered), turn);
}

void ApiClient::reportPlaybackProgress(const PlaybackProgressInfo& info) {
    postReport(*this, "reportPlaybackProgress", "Sessions/Playing/Progress", "PlaybackProgressInfo", info,
               "reportPlaybackProgress event " + std::string(caseName(info.EventName)) + " response: ");
}

void ApiClient::reportPlaybackProgressThrottled(const PlaybackProgressInfo& info) {
    if (passesProgressThrottle(info))
        reportPlaybackProgress(info);
}

// Positions are compared in milliseconds, with a missing position read as 0. Any event other than
// TimeUpdate always passes and clears the last send time, so the next TimeUpdate passes too.
bool ApiClient::passesProgressThrottle(const PlaybackProgressInfo& info) {
    const std::int64_t position = info.PositionTicks.value_or(0) / kTicksPerMillisecond;
    std::lock_guard lock(mutex_);
    if (info.EventName != ProgressEvent::TimeUpdate) {
        lastPlaybackProgressReport_.reset();
    } else {
        // The scheduler's clock, not the wall clock: tests move it by hand, and it never runs back.
        const auto now = platform::Scheduler::shared().now();
        const bool longAgo =
            !lastPlaybackProgressReport_ ||
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastPlaybackProgressReport_).count() >
                kThrottleMilliseconds;
        // Within the window a time update passes only if its position strays more than 9999 ms
        // from last position plus elapsed time. Say 60000 ms was sent at t=0: at t=3000, position
        // 63000 has a drift of 0 and is dropped, while 90000 has a drift of 27000 and is sent. At
        // t=10000, the window has passed and anything goes.
        if (!longAgo) {
            if (position == 0)
                return false;
            const std::int64_t elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastPlaybackProgressReport_).count();
            const std::int64_t drift = std::llabs(position - (lastPlaybackProgressReportTicks_ + elapsed));
            if (drift <= kThrottleMilliseconds)
                return false;
        }
        lastPlaybackProgressReport_ = now;
    }
    // The position is stored for every event that passes, including those that only cleared the
    // time.
    lastPlaybackProgressReportTicks_ = position;
    return true;
}

} // namespace quro
