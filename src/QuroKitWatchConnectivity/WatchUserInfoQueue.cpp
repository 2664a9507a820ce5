#include "QuroKitWatchConnectivity/WatchUserInfoQueue.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quro {
namespace {

constexpr std::string_view kCategory = "WCSession";
constexpr std::size_t kNameDigits = 20;

std::optional<std::uint64_t> idOfName(const std::string& name) {
    if (name.size() != kNameDigits + 5 || !name.ends_with(".json"))
        return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t index = 0; index < kNameDigits; ++index) {
        if (name[index] < '0' || name[index] > '9')
            return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(name[index] - '0');
    }
    return id;
}

} // namespace

WatchUserInfoQueue::WatchUserInfoQueue(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::filesystem::path WatchUserInfoQueue::fileOf(std::uint64_t id) const {
    char name[kNameDigits + 6];
    std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(id));
    return folder_ / name;
}

std::vector<std::uint64_t> WatchUserInfoQueue::ids() const {
    std::vector<std::uint64_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
        if (const auto id = idOfName(entry.path().filename().string()); id && entry.is_regular_file(error))
            found.push_back(*id);
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::uint64_t> WatchUserInfoQueue::append(const PropertyListDictionary& payload) {
    std::lock_guard lock(mutex_);
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    const auto existing = ids();
    const std::uint64_t id = existing.empty() ? 1 : existing.back() + 1;
    try {
        const auto body = encodeWatchFrameBody(WatchFrame{WatchFrame::Kind::userInfo, id, false, payload});
        if (const auto failed = platform::writeFileAtomically(fileOf(id), body)) {
            log("Cannot keep a user-info transfer: " + failed.message(), kCategory);
            return std::nullopt;
        }
    } catch (const WatchFrameError& failure) {
        log(std::string("Cannot keep a user-info transfer: ") + failure.what(), kCategory);
        return std::nullopt;
    }
    return id;
}

std::vector<WatchFrame> WatchUserInfoQueue::pending() {
    std::lock_guard lock(mutex_);
    std::vector<WatchFrame> frames;
    for (const auto id : ids()) {
        std::ifstream file(fileOf(id), std::ios::binary);
        std::stringstream body;
        body << file.rdbuf();
        try {
            auto frame = decodeWatchFrameBody(body.str());
            frame.kind = WatchFrame::Kind::userInfo;
            frame.id = id;
            frames.push_back(std::move(frame));
        } catch (const WatchFrameError& error) {
            log(std::string("Removed a user-info transfer that does not read: ") + error.what(), kCategory);
            std::error_code ignored;
            std::filesystem::remove(fileOf(id), ignored);
        }
    }
    return frames;
}

void WatchUserInfoQueue::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    std::filesystem::remove(fileOf(id), ignored);
}

} // namespace quro
