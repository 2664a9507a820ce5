/*
 * Implements the on-disk queue. Each transfer is encoded as a watch frame body and written
 * atomically to a file named from its number and optional kind, and an in-memory index (entries_,
 * byKind_, totalBytes_, lastId_) mirrors the folder. The index is built once by loadIndex from a
 * single directory listing. Every public method except the constructor takes mutex_ and calls
 * loadIndex first, so the private helpers always run under the lock against a loaded index. append
 * evicts replaced kinds and then the oldest entries before writing; nextAfter walks numbers upward
 * and removes files that fail to decode.
 */
#include "QuroKitWatchConnectivity/WatchUserInfoQueue.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quro {
namespace {

constexpr std::string_view kCategory = "WCSession";
// Twenty digits hold any 64-bit number, so zero-padded names sort as text exactly as they sort as
// numbers.
constexpr std::size_t kNameDigits = 20;
constexpr std::string_view kSuffix = ".json";

// Accepts 1 to 64 ASCII letters or digits: "player2" passes, while "player-state" fails on the
// '-'. An empty kind also fails, so "<digits>-.json" is not a queue name.
bool isKind(std::string_view kind) {
    if (kind.empty() || kind.size() > 64)
        return false;
    for (const char c : kind)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

struct Name {
    std::uint64_t id = 0;
    std::string kind;
};

/// "<20 digits>.json" or "<20 digits>-<kind>.json".
std::optional<Name> parseName(std::string_view name) {
    // The shortest queue name is 25 characters (20 digits plus ".json"); anything shorter, or with
    // another ending, is not a queue file.
    if (name.size() < kNameDigits + kSuffix.size() || !name.ends_with(kSuffix))
        return std::nullopt;
    Name parsed;
    for (std::size_t index = 0; index < kNameDigits; ++index) {
        if (name[index] < '0' || name[index] > '9')
            return std::nullopt;
        // Builds the number digit by digit: "00000000000000000042" gives 42.
        parsed.id = parsed.id * 10 + static_cast<std::uint64_t>(name[index] - '0');
    }
    // What lies between the digits and ".json": empty for "<digits>.json", "-player" for
    // "<digits>-player.json".
    const auto rest = name.substr(kNameDigits, name.size() - kNameDigits - kSuffix.size());
    if (rest.empty())
        return parsed;
    if (rest.front() != '-' || !isKind(rest.substr(1)))
        return std::nullopt;
    parsed.kind = std::string(rest.substr(1));
    return parsed;
}

} // namespace

WatchUserInfoQueue::WatchUserInfoQueue(std::filesystem::path folder, std::size_t byteCap)
    : folder_(std::move(folder)), byteCap_(byteCap) {}

// The inverse of parseName: id 42 with kind "player" gives "00000000000000000042-player.json" in
// folder_. The buffer holds the 20 digits and the terminator.
std::filesystem::path WatchUserInfoQueue::fileOf(std::uint64_t id, const std::string& kind) const {
    char digits[kNameDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(id));
    return folder_ / (std::string(digits) + (kind.empty() ? "" : "-" + kind) + std::string(kSuffix));
}

// loaded_ is set before listing, so a folder that cannot be listed leaves an empty index that is
// never listed again for this object. A file whose size cannot be read counts as 0 bytes.
void WatchUserInfoQueue::loadIndex() {
    if (loaded_)
        return;
    loaded_ = true;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder_, error)) {
        const auto name = parseName(file.path().filename().string());
        // A second file with a number already indexed (another kind) is skipped, so the one kept
        // depends on directory order.
        if (!name || !file.is_regular_file(error) || entries_.contains(name->id))
            continue;
        const auto size = file.file_size(error);
        entries_[name->id] = Entry{error ? 0 : static_cast<std::size_t>(size), name->kind};
        totalBytes_ += entries_[name->id].bytes;
        if (!name->kind.empty())
            byKind_[name->kind].insert(name->id);
    }
    // New numbers continue after the highest one on disk, so transfers made after a restart still
    // sort after those that survived it; entries_ is ordered, so rbegin is the largest.
    if (!entries_.empty())
        lastId_ = std::max(lastId_, entries_.rbegin()->first);
}

// The entry leaves the index even when the file cannot be removed. An emptied kind set is erased,
// so byKind_ only lists kinds that still have waiting transfers.
void WatchUserInfoQueue::forget(std::uint64_t id) {
    const auto found = entries_.find(id);
    std::error_code ignored;
    std::filesystem::remove(fileOf(id, found->second.kind), ignored);
    if (!found->second.kind.empty()) {
        auto& ids = byKind_[found->second.kind];
        ids.erase(id);
        if (ids.empty())
            byKind_.erase(found->second.kind);
    }
    totalBytes_ -= found->second.bytes;
    entries_.erase(found);
}

std::optional<std::uint64_t> WatchUserInfoQueue::append(const PropertyListDictionary& payload,
                                                        const Supersession& supersession) {
    std::lock_guard lock(mutex_);
    loadIndex();
    std::error_code error;
    platform::createPrivateFolders(folder_, error);
    const std::uint64_t id = lastId_ + 1;
    // An invalid kind is stored as none: the file is "<number>.json" and no later transfer can
    // replace it by kind.
    const std::string kind = isKind(supersession.kind) ? supersession.kind : std::string();
    std::string body;
    // Encoding comes before any eviction, so a payload that cannot be encoded leaves the waiting
    // transfers untouched.
    try {
        body = encodeWatchFrameBody(WatchFrame{WatchFrame::Kind::userInfo, id, false, payload});
    } catch (const WatchFrameError& failure) {
        log(std::string("Cannot keep a user-info transfer: ") + failure.what(), kCategory);
        return std::nullopt;
    }
    for (const auto& replaced : supersession.replaces) {
        const auto found = byKind_.find(replaced);
        if (found == byKind_.end())
            continue;
        // Iterates a copy, because forget erases from this set and may erase its map entry.
        for (const auto old : std::set<std::uint64_t>(found->second))
            forget(old);
    }
    // Drops the smallest numbers until the new body fits. With a cap of 100, waiting sizes 40 and
    // 50 and a new body of 30, the total is 120, so the 40 goes and 80 fits. On an empty queue the
    // loop stops, so one body above the cap is still written.
    while (!entries_.empty() && totalBytes_ + body.size() > byteCap_) {
        log("Dropped the oldest user-info transfer for the watch: the queue holds at most " +
                std::to_string(byteCap_) + " bytes",
            kCategory);
        forget(entries_.begin()->first);
    }
    // On failure the evictions above stay done and lastId_ is not advanced, so the same number is
    // tried next time.
    if (const auto failed = platform::writeFileAtomically(fileOf(id, kind), body)) {
        log("Cannot keep a user-info transfer: " + failed.message(), kCategory);
        return std::nullopt;
    }
    lastId_ = id;
    entries_[id] = Entry{body.size(), kind};
    totalBytes_ += body.size();
    if (!kind.empty())
        byKind_[kind].insert(id);
    return id;
}

// The decoded body supplies only the payload: kind and id come from the file's name, not from what
// the file says.
std::optional<WatchFrame> WatchUserInfoQueue::read(std::uint64_t id) {
    std::ifstream file(fileOf(id, entries_.at(id).kind), std::ios::binary);
    std::stringstream body;
    body << file.rdbuf();
    try {
        auto frame = decodeWatchFrameBody(body.str());
        frame.kind = WatchFrame::Kind::userInfo;
        frame.id = id;
        return frame;
    } catch (const WatchFrameError& error) {
        log(std::string("Removed a user-info transfer that does not read: ") + error.what(), kCategory);
        forget(id);
        return std::nullopt;
    }
}

std::optional<WatchFrame> WatchUserInfoQueue::nextAfter(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    loadIndex();
    // upper_bound finds the first number strictly above id. After an unreadable entry is
    // forgotten, the search restarts from that number, so every bad file is skipped and removed on
    // the way.
    for (auto found = entries_.upper_bound(id); found != entries_.end(); found = entries_.upper_bound(id)) {
        id = found->first;
        if (auto frame = read(id))
            return frame;
    }
    return std::nullopt;
}

// An acknowledgment repeated for a number already removed does nothing.
void WatchUserInfoQueue::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    loadIndex();
    if (entries_.contains(id))
        forget(id);
}

std::size_t WatchUserInfoQueue::byteCount() {
    std::lock_guard lock(mutex_);
    loadIndex();
    return totalBytes_;
}

} // namespace quro
