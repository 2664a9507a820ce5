// One media download as the sync pass starts it: a background download of one item, tracked for
// the page, with the outcome of its completion.
#pragma once

#include "platform/ManualScheduler.h"
#include "sync/DownloadManager.h"

#include "support/RecordingPage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace quro::testing {

constexpr std::int64_t kMiB = 1 << 20;
/// Where the downloads of the download tests go, under Documents.
inline const std::string kTarget = "/Video/Movie/Movie.mkv";
/// The address path the fake server serves the download at.
inline const std::string kPath = "/Sync/JobItems/1001/File";
/// The background session the download manager keeps its downloads in.
inline const std::string kSessionIdentifier = "org.quro.client.BackgroundDownload.BackgroundSession";

struct ItemDownload {
    /// Its manager reports to `page`, which must outlive it.
    explicit ItemDownload(RecordingPage& page) : manager(DownloadManager::make([&page] { return &page; })) {}

    /// Downloads `url` to `target` (a path under Documents) as item "movie-1" of server "s1".
    void start(const std::string& url, const std::string& target) {
        manager->itemStates().track("s1", "movie-1", target);
        manager->startDownloadFromUri(url, target, true, [this](bool success, const std::string&) {
            if (calls++ == 0)
                reported.set_value(success);
        });
    }
    /// Whether the completion came, once the reports its session had queued have run.
    bool ended() {
        manager->backgroundSession()->delegateQueue().sync([] {});
        return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    /// Whether the download goes on without a sync pass asking: it ended, or a pause is timed on
    /// `clock` after which it tries again by itself. One stopped for want of space waits for a pass.
    bool movesWithoutASyncPass(const platform::ManualScheduler& clock) { return ended() || clock.pendingCount() > 0; }

    std::shared_ptr<DownloadManager> manager;
    std::promise<bool> reported;
    std::future<bool> outcome = reported.get_future();
    /// How often the completion came.
    std::atomic<int> calls{0};
};

} // namespace quro::testing
