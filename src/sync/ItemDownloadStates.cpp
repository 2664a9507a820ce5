/*
 * Keeps, per download path, the state the download manager last reported, and sends the page the
 * whole list of identified items as one script whenever its text changes. Every mutator takes the
 * one mutex, edits the path's entry in `entries_` and ends in `sendLocked`. `sendLocked` builds
 * the script from `listLocked` and compares it with `lastSent_`. A repeated report, or a path
 * still without a server and item id, therefore sends nothing.
 */
#include "sync/ItemDownloadStates.h"

#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quro {

namespace {

std::int64_t millisecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int wholePercent(double percent) {
    if (!std::isfinite(percent))
        return 0;
    return static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0)));
}

} // namespace

ItemDownloadStates::ItemDownloadStates(Send send, WallClock now)
    : send_(std::move(send))
    , now_(now ? std::move(now) : WallClock(millisecondsSince1970))
    // The page starts from an empty list: nothing is sent until an item is listed.
    , lastSent_(script(json::Value::array())) {}

std::string_view ItemDownloadStates::name(State state) {
    switch (state) {
    case State::queued: return "queued";
    case State::downloading: return "downloading";
    case State::retrying: return "retrying";
    case State::failed: return "failed";
    case State::done: return "done";
    }
    // Reached only for a value outside the enumerators, which is listed as queued.
    return "queued";
}

// `operator[]` creates a default entry (queued, no identity) for an unknown path; such an entry
// stays out of the list until `track` or `identify` names its item.
ItemDownloadStates::Entry& ItemDownloadStates::entryLocked(const std::string& path) { return entries_[path]; }

void ItemDownloadStates::track(const std::string& serverId, const std::string& itemId, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    // Resetting the whole entry drops the state, percent, since and reason of an earlier download
    // to the same path.
    entry = Entry{};
    entry.serverId = serverId;
    entry.itemId = itemId;
    sendLocked(false);
}

void ItemDownloadStates::identify(const std::string& serverId, const std::string& itemId, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    entry.serverId = serverId;
    entry.itemId = itemId;
    sendLocked(false);
}

void ItemDownloadStates::queued(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    entry.state = State::queued;
    entry.reason.clear();
    sendLocked(false);
}

void ItemDownloadStates::progress(const std::string& path, double percent) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    // The share is stored even when nothing is sent, so the next `publish` finds the list text
    // changed and sends it.
    entry.percent = wholePercent(percent);
    if (entry.state == State::downloading)
        return;
    entry.state = State::downloading;
    entry.reason.clear();
    sendLocked(false);
}

void ItemDownloadStates::retrying(const std::string& path, const std::string& reason) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    entry.state = State::retrying;
    entry.since = now_();
    entry.reason = reason;
    sendLocked(false);
}

void ItemDownloadStates::failed(const std::string& path, const std::string& reason) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    const auto now = now_();
    // A repeated failure within the same millisecond still moves `since` forward. For example, a
    // previous `since` of 1000 and a clock reading of 1000 give 1001, so the script text differs
    // and the page hears of it even with the same reason.
    entry.since = entry.state == State::failed && now <= entry.since ? entry.since + 1 : now;
    entry.state = State::failed;
    entry.reason = reason;
    sendLocked(false);
}

void ItemDownloadStates::done(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& entry = entryLocked(path);
    entry.state = State::done;
    entry.percent = 100;
    entry.reason.clear();
    sendLocked(false);
}

void ItemDownloadStates::tryingAgain(const std::string& path) {
    std::lock_guard lock(mutex_);
    // `find` instead of `entryLocked`, so an unknown path creates no entry; queued, downloading
    // and done entries are left alone.
    const auto found = entries_.find(path);
    if (found == entries_.end() || (found->second.state != State::retrying && found->second.state != State::failed))
        return;
    found->second.state = State::queued;
    found->second.reason.clear();
    sendLocked(false);
}

void ItemDownloadStates::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Nothing is sent when the path was not tracked.
    if (entries_.erase(path) > 0)
        sendLocked(false);
}

void ItemDownloadStates::publish() {
    std::lock_guard lock(mutex_);
    sendLocked(false);
}

void ItemDownloadStates::send() {
    std::lock_guard lock(mutex_);
    sendLocked(true);
}

json::Value ItemDownloadStates::list() const {
    std::lock_guard lock(mutex_);
    return listLocked();
}

json::Value ItemDownloadStates::listLocked() const {
    auto list = json::Value::array();
    for (const auto& [path, entry] : entries_) {
        // Paths without both ids are skipped, so the page only ever sees identified items.
        if (!entry.serverId || !entry.itemId)
            continue;
        json::Value object{{"serverId", *entry.serverId}, {"itemId", *entry.itemId}, {"state", name(entry.state)}};
        if (entry.state == State::downloading || entry.state == State::retrying)
            object["percent"] = entry.percent;
        if (entry.state == State::retrying || entry.state == State::failed)
            object["since"] = entry.since;
        if (entry.state == State::retrying || entry.state == State::failed)
            object["reason"] = entry.reason;
        list.push_back(std::move(object));
    }
    return list;
}

std::string ItemDownloadStates::script(const json::Value& list) {
    return pageScript(pageEntry::localSyncItemStates, {jsJsonLiteral(list)});
}

void ItemDownloadStates::sendLocked(bool force) {
    auto text = script(listLocked());
    // Comparing the whole script text catches any change, the share included; `force` sends an
    // identical list again.
    if (!force && text == lastSent_)
        return;
    lastSent_ = text;
    if (send_)
        send_(text);
}

} // namespace quro
