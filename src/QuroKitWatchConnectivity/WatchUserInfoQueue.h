// User-info transfers waiting for the watch: kept on disk in the order they were made, each until
// the watch acknowledges it, so they survive the watch being away and the application restarting.
//
// One file per transfer in the folder, named by its number (20 digits, so names sort as numbers),
// holding the transfer as a watch frame body. A file that does not read is logged and removed.
//
// Threads: any; one lock guards the folder.
#pragma once

#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace quro {

class WatchUserInfoQueue {
public:
    explicit WatchUserInfoQueue(std::filesystem::path folder);

    /// Keeps `payload` after every transfer already waiting; answers its number, or none when it
    /// cannot be written (logged).
    std::optional<std::uint64_t> append(const PropertyListDictionary& payload);

    /// Every waiting transfer, oldest first, as userInfo frames.
    std::vector<WatchFrame> pending();

    /// Forgets the transfer `id` (acknowledged); unknown numbers are ignored.
    void remove(std::uint64_t id);

private:
    std::filesystem::path fileOf(std::uint64_t id) const;
    std::vector<std::uint64_t> ids() const;

    const std::filesystem::path folder_;
    std::mutex mutex_;
};

} // namespace quro
