// User-info transfers waiting for the watch: kept on disk in the order they were made, each until
// the watch acknowledges it, so they survive the watch being away and the application restarting.
//
// One file per transfer in the folder, named by its number (20 digits, so names sort as numbers)
// and, when the transfer has a kind, "-<kind>" (letters and digits): "<number>.json" or
// "<number>-<kind>.json", holding the transfer as a watch frame body. A file that does not read is
// logged and removed.
//
// What a returning watch needs, not all that happened while it was away:
//  - a transfer may replace the waiting transfers of some kinds (a newer player state makes the
//    older ones moot);
//  - the waiting transfers hold at most `byteCap` bytes: the oldest are dropped first, each with a
//    log line.
// The folder is listed once, on first use; after that the queue keeps its own index, so adding a
// transfer costs the same however many wait.
//
// Threads: any; one lock guards the folder and the index.
#pragma once

#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quro {

class WatchUserInfoQueue {
public:
    /// The kind of a new transfer, and the kinds of the waiting ones it replaces. A kind is made of
    /// ASCII letters and digits; any other kind counts as none.
    struct Supersession {
        std::string kind;
        std::vector<std::string> replaces;
    };

    /// Twice the largest frame: a full queue is still far from what a watch cannot catch up with.
    static constexpr std::size_t kDefaultByteCap = 2 * kMaxWatchFrameBytes;

    explicit WatchUserInfoQueue(std::filesystem::path folder, std::size_t byteCap = kDefaultByteCap);

    /// Keeps `payload` after every transfer already waiting, first removing those it replaces and
    /// then, while the queue would hold more than its cap, the oldest; answers its number, or none
    /// when it cannot be written (logged).
    std::optional<std::uint64_t> append(const PropertyListDictionary& payload, const Supersession& supersession = {});

    /// The oldest waiting transfer numbered above `id`, as a userInfo frame; none when there is none.
    std::optional<WatchFrame> nextAfter(std::uint64_t id);

    /// Forgets the transfer `id` (acknowledged); unknown numbers are ignored.
    void remove(std::uint64_t id);

    /// The bytes the waiting transfers take on disk.
    std::size_t byteCount();

private:
    struct Entry {
        std::size_t bytes = 0;
        std::string kind;
    };

    std::filesystem::path fileOf(std::uint64_t id, const std::string& kind) const;
    /// Call with the lock held.
    void loadIndex();
    /// Call with the lock held; `id` must be in the index.
    void forget(std::uint64_t id);
    /// Call with the lock held.
    std::optional<WatchFrame> read(std::uint64_t id);

    const std::filesystem::path folder_;
    const std::size_t byteCap_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<std::uint64_t, Entry> entries_;
    std::map<std::string, std::set<std::uint64_t>> byKind_;
    std::size_t totalBytes_ = 0;
    std::uint64_t lastId_ = 0;
};

} // namespace quro
