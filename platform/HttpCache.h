// Kept HTTP answers of this user's own requests: in memory up to one byte limit, and on disk,
// one file per URL below a folder, up to another; the least recently used go first.
//
// An answer is kept for the identity that asked (the authorization fields of the request) and
// the request fields its Vary names: a request of another identity, or with other values of
// those fields, finds nothing. Whether an answer may be kept and whether it is still fresh is
// `HttpCachePolicy`'s to say; this class only keeps and finds.
//
// On disk an entry is one line of JSON (URL, identity digest, Vary values, status, fields, when
// it was received, body length) and then the body. A file that does not read back whole is
// removed and counts as absent.
//
// Threads: every operation may be called from any thread (one lock); they read and write files,
// so callers keep them off the main thread.
#pragma once

#include "platform/HttpCachePolicy.h"
#include "platform/HttpRequest.h"
#include "platform/HttpResponse.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quro::platform {

class HttpCache {
public:
    struct Limits {
        std::size_t memoryBytes = 0;
        std::uint64_t diskBytes = 0;
    };
    /// 8 MiB in memory, 512 MiB on disk.
    static constexpr Limits kDefaultLimits{8u * 1024 * 1024, 512ull * 1024 * 1024};

    struct Entry {
        HttpResponse response;
        std::string body;
        HttpCacheClock::time_point receivedAt;
    };

    /// The folder is made on first use.
    explicit HttpCache(std::filesystem::path folder, Limits limits = kDefaultLimits);
    HttpCache(const HttpCache&) = delete;
    HttpCache& operator=(const HttpCache&) = delete;

    /// The answer kept for this request's URL, identity and Vary fields.
    std::optional<Entry> lookup(const HttpRequest& request);
    /// Keeps `entry` as the answer to `request`, replacing what its URL had. An entry larger
    /// than an eighth of a limit is not kept there, so that one answer cannot empty it.
    void store(const HttpRequest& request, Entry entry);
    /// Forgets what the URL had, for every identity.
    void remove(std::string_view url);
    void removeAll();

    /// What the disk part holds now, in bytes.
    std::uint64_t diskBytes();

private:
    struct Kept {
        std::string url;
        std::string identity;
        std::map<std::string, std::string> vary;
        Entry entry;
        std::size_t cost() const;
    };
    struct OnDisk {
        std::uint64_t size = 0;
        std::uint64_t lastUse = 0;
    };

    static std::string identityOf(const HttpRequest& request);
    static std::map<std::string, std::string> varyOf(const HttpRequest& request, const HttpResponse& response);
    static bool matches(const Kept& kept, const HttpRequest& request);

    std::filesystem::path fileFor(const std::string& key) const;
    void loadIndexLocked();
    std::optional<Kept> readLocked(const std::string& key);
    void writeLocked(const std::string& key, const Kept& kept);
    void forgetOnDiskLocked(const std::string& key);
    void touchOnDiskLocked(const std::string& key);
    void keepInMemoryLocked(const std::string& key, Kept kept);
    void forgetInMemoryLocked(const std::string& key);

    const std::filesystem::path folder_;
    const Limits limits_;

    std::mutex mutex_;
    // Memory: most recently used first.
    std::list<std::string> memoryOrder_;
    std::unordered_map<std::string, std::pair<Kept, std::list<std::string>::iterator>> memory_;
    std::size_t memoryBytes_ = 0;
    // Disk: read from the folder once, then kept up to date.
    bool indexLoaded_ = false;
    std::unordered_map<std::string, OnDisk> disk_;
    std::set<std::pair<std::uint64_t, std::string>> diskOrder_;
    std::uint64_t diskBytes_ = 0;
    std::uint64_t useCounter_ = 0;
};

} // namespace quro::platform
