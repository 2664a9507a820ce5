/*
 * Keeps each answer under the SHA-256 hex digest of its URL, in an LRU list in memory and in one
 * file per key on disk, whose index orders keys by a rising use counter. lookup tries memory, then
 * disk, moving disk hits into memory and refreshing their file time; store and remove drop both
 * tiers for the URL before anything else, so a key holds at most one answer. The disk index is
 * built from the folder on the first call that needs it, ordered by modification time. One mutex
 * guards both tiers and the index.
 */
#include "platform/HttpCache.h"

#include "platform/AtomicFile.h"
#include "platform/Json.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace quro::platform {
namespace {

// The fields that say who asked: an answer is never handed to another identity.
constexpr std::string_view kIdentityFields[] = {"Authorization", "X-Quro-Authorization", "X-Quro-Token", "Cookie"};
// Entry files are named by a 64-character lowercase hex key followed by this suffix; any other
// file in the folder is ignored.
constexpr std::string_view kEntrySuffix = ".entry";

std::int64_t millisecondsSinceEpoch(HttpCacheClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

bool isEntryFileName(const std::string& name) {
    if (name.size() != 64 + kEntrySuffix.size() || !name.ends_with(kEntrySuffix))
        return false;
    return std::all_of(name.begin(), name.begin() + 64, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only ASCII letters change; Vary names are kept lowered so one field spelled in two cases gives
// one key.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

} // namespace

// Counts only the lengths of the strings held, not container overhead, identity or Vary values, so
// it is an estimate used against the memory and disk limits.
std::size_t HttpCache::Kept::cost() const {
    std::size_t total = url.size() + entry.body.size() + entry.response.url.size();
    for (const auto& [name, value] : entry.response.headers.fields())
        total += name.size() + value.size();
    return total;
}

HttpCache::HttpCache(std::filesystem::path folder, Limits limits) : folder_(std::move(folder)), limits_(limits) {}

// Each field name and value is joined with newlines and hashed, so only the digest is kept; an
// absent field counts as empty, so a request with none of these fields always gives the same
// digest.
std::string HttpCache::identityOf(const HttpRequest& request) {
    std::string identity;
    for (const auto field : kIdentityFields) {
        identity += field;
        identity += '\n';
        identity += request.valueForHTTPHeaderField(field).value_or("");
        identity += '\n';
    }
    return sha256Hex(identity);
}

// Splits the Vary value on commas and trims spaces: "Accept-Encoding, Accept-Language" gives the
// lowered names mapped to the request's values for them, or "" when absent.
std::map<std::string, std::string> HttpCache::varyOf(const HttpRequest& request, const HttpResponse& response) {
    std::map<std::string, std::string> values;
    const auto vary = response.valueForHTTPHeaderField("Vary");
    if (!vary)
        return values;
    std::string_view rest = *vary;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ')
            name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        if (!name.empty())
            values[lowered(name)] = request.valueForHTTPHeaderField(name).value_or("");
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return values;
}

// A Vary field missing from the request compares as "", matching an answer kept for a request that
// also lacked it.
bool HttpCache::matches(const Kept& kept, const HttpRequest& request) {
    if (kept.url != request.url || kept.identity != identityOf(request))
        return false;
    for (const auto& [name, value] : kept.vary)
        if (request.valueForHTTPHeaderField(name).value_or("") != value)
            return false;
    return true;
}

std::filesystem::path HttpCache::fileFor(const std::string& key) const {
    return folder_ / (key + std::string(kEntrySuffix));
}

// A memory hit that does not match returns nothing without trying disk: both tiers hold at most
// the same answer for a key.
std::optional<HttpCache::Entry> HttpCache::lookup(const HttpRequest& request) {
    const auto key = sha256Hex(request.url);
    std::lock_guard lock(mutex_);
    if (auto found = memory_.find(key); found != memory_.end()) {
        if (!matches(found->second.first, request))
            return std::nullopt;
        // splice moves the node to the front in constant time, keeping the iterator stored in
        // memory_ valid.
        memoryOrder_.splice(memoryOrder_.begin(), memoryOrder_, found->second.second);
        // Touching disk too keeps the disk order in step with use, so a memory hit does not let
        // its file age out first.
        touchOnDiskLocked(key);
        return found->second.first.entry;
    }
    loadIndexLocked();
    if (!disk_.contains(key))
        return std::nullopt;
    // A file that does not read back whole has already been removed by readLocked.
    auto kept = readLocked(key);
    if (!kept || !matches(*kept, request))
        return std::nullopt;
    touchOnDiskLocked(key);
    auto entry = kept->entry;
    keepInMemoryLocked(key, std::move(*kept));
    return entry;
}

void HttpCache::store(const HttpRequest& request, Entry entry) {
    const auto key = sha256Hex(request.url);
    // The identity and Vary values are taken from the request now, so a later lookup must repeat
    // them.
    Kept kept{request.url, identityOf(request), varyOf(request, entry.response), std::move(entry)};
    std::lock_guard lock(mutex_);
    loadIndexLocked();
    // Forgetting both tiers first means a skipped or failed write leaves no older answer behind.
    forgetInMemoryLocked(key);
    forgetOnDiskLocked(key);
    // With the default 512 MiB disk limit, answers costing over 64 MiB are kept only in memory, if
    // they fit there.
    if (kept.cost() <= limits_.diskBytes / 8)
        writeLocked(key, kept);
    keepInMemoryLocked(key, std::move(kept));
}

// The key comes from the URL alone, so the one answer of whichever identity goes.
void HttpCache::remove(std::string_view url) {
    const auto key = sha256Hex(url);
    std::lock_guard lock(mutex_);
    loadIndexLocked();
    forgetInMemoryLocked(key);
    forgetOnDiskLocked(key);
}

// Loading the index first lets files left by earlier runs be deleted too.
void HttpCache::removeAll() {
    std::lock_guard lock(mutex_);
    loadIndexLocked();
    memory_.clear();
    memoryOrder_.clear();
    memoryBytes_ = 0;
    while (!disk_.empty())
        forgetOnDiskLocked(disk_.begin()->first);
}

std::uint64_t HttpCache::diskBytes() {
    std::lock_guard lock(mutex_);
    loadIndexLocked();
    return diskBytes_;
}

// indexLoaded_ is set before reading, so a folder that cannot be read is not retried; its index
// stays empty.
void HttpCache::loadIndexLocked() {
    if (indexLoaded_)
        return;
    indexLoaded_ = true;
    std::error_code error;
    platform::createPrivateFolders(folder_, error);
    std::vector<std::tuple<std::filesystem::file_time_type, std::string, std::uint64_t>> found;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code statError;
        if (!isEntryFileName(name) || !it->is_regular_file(statError))
            continue;
        const auto size = it->file_size(statError);
        const auto modified = it->last_write_time(statError);
        if (!statError)
            found.emplace_back(modified, name.substr(0, 64), size);
    }
    // Oldest first, so that the order of use survives a restart as well as the files' times tell it.
    std::sort(found.begin(), found.end());
    // Sorted tuples give the oldest file the lowest counter, so it is the first evicted.
    for (const auto& [modified, key, size] : found) {
        disk_[key] = OnDisk{size, ++useCounter_};
        diskOrder_.emplace(useCounter_, key);
        diskBytes_ += size;
    }
}

// The first line is the JSON metadata and the rest the body; comparing the body's length with
// bodyLength catches a cut file, and any parse or type error also removes the file.
std::optional<HttpCache::Kept> HttpCache::readLocked(const std::string& key) {
    std::ifstream file(fileFor(key), std::ios::binary);
    std::string metadata;
    if (!file || !std::getline(file, metadata)) {
        forgetOnDiskLocked(key);
        return std::nullopt;
    }
    try {
        const auto value = json::parse(metadata);
        Kept kept;
        kept.url = value.at("url").get<std::string>();
        kept.identity = value.at("identity").get<std::string>();
        for (const auto& [name, text] : value.at("vary").items())
            kept.vary[name] = text.get<std::string>();
        kept.entry.response.url = value.at("responseUrl").get<std::string>();
        kept.entry.response.statusCode = value.at("status").get<int>();
        for (const auto& field : value.at("headers"))
            kept.entry.response.headers.add(field.at(0).get<std::string>(), field.at(1).get<std::string>());
        kept.entry.receivedAt = HttpCacheClock::time_point(std::chrono::milliseconds(value.at("receivedAt").get<std::int64_t>()));
        const auto length = value.at("bodyLength").get<std::uint64_t>();
        kept.entry.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (kept.entry.body.size() != length)
            throw std::runtime_error("short body");
        return kept;
    } catch (const std::exception&) {
        forgetOnDiskLocked(key);
        return std::nullopt;
    }
}

void HttpCache::writeLocked(const std::string& key, const Kept& kept) {
    json::Value metadata = json::Value::object();
    metadata["url"] = kept.url;
    metadata["identity"] = kept.identity;
    metadata["vary"] = json::Value::object();
    for (const auto& [name, value] : kept.vary)
        metadata["vary"][name] = value;
    metadata["responseUrl"] = kept.entry.response.url;
    metadata["status"] = kept.entry.response.statusCode;
    metadata["headers"] = json::Value::array();
    for (const auto& [name, value] : kept.entry.response.headers.fields())
        metadata["headers"].push_back(json::Value::array({name, value}));
    metadata["receivedAt"] = millisecondsSinceEpoch(kept.entry.receivedAt);
    metadata["bodyLength"] = kept.entry.body.size();
    std::string contents;
    try {
        contents = json::serialize(metadata);
    } catch (const std::exception&) {
        return; // a field that is not text cannot be kept; the answer is only not cached
    }
    contents += '\n';
    contents += kept.entry.body;
    if (writeFileAtomically(fileFor(key), contents))
        return;
    // The index counts the whole file, metadata line included, and then evicts the least recently
    // used until the total is within the limit.
    disk_[key] = OnDisk{contents.size(), ++useCounter_};
    diskOrder_.emplace(useCounter_, key);
    diskBytes_ += contents.size();
    while (diskBytes_ > limits_.diskBytes && !diskOrder_.empty())
        forgetOnDiskLocked(diskOrder_.begin()->second);
}

// A file that cannot be removed is still dropped from the index; the set entry is erased before
// the map entry whose lastUse it needs.
void HttpCache::forgetOnDiskLocked(const std::string& key) {
    const auto found = disk_.find(key);
    if (found == disk_.end())
        return;
    std::error_code error;
    std::filesystem::remove(fileFor(key), error);
    diskOrder_.erase({found->second.lastUse, key});
    diskBytes_ -= found->second.size;
    disk_.erase(found);
}

// Setting the file's modification time to now lets the next start's loadIndexLocked rebuild this
// order.
void HttpCache::touchOnDiskLocked(const std::string& key) {
    const auto found = disk_.find(key);
    if (found == disk_.end())
        return;
    diskOrder_.erase({found->second.lastUse, key});
    found->second.lastUse = ++useCounter_;
    diskOrder_.emplace(found->second.lastUse, key);
    std::error_code error;
    std::filesystem::last_write_time(fileFor(key), std::filesystem::file_time_type::clock::now(), error);
}

// With the default 8 MiB memory limit, answers costing over 1 MiB are not kept in memory; eviction
// takes from the back, the least recently used.
void HttpCache::keepInMemoryLocked(const std::string& key, Kept kept) {
    forgetInMemoryLocked(key);
    const auto cost = kept.cost();
    if (cost > limits_.memoryBytes / 8)
        return;
    memoryOrder_.push_front(key);
    memory_.emplace(key, std::make_pair(std::move(kept), memoryOrder_.begin()));
    memoryBytes_ += cost;
    while (memoryBytes_ > limits_.memoryBytes && !memoryOrder_.empty())
        forgetInMemoryLocked(memoryOrder_.back());
}

// Subtracting cost() here matches what keepInMemoryLocked added, as the kept value is unchanged in
// between.
void HttpCache::forgetInMemoryLocked(const std::string& key) {
    const auto found = memory_.find(key);
    if (found == memory_.end())
        return;
    memoryBytes_ -= found->second.first.cost();
    memoryOrder_.erase(found->second.second);
    memory_.erase(found);
}

} // namespace quro::platform
