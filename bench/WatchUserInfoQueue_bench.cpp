// The watch's offline queue: adding a player state while 100 and while 30,000 transfers wait for the
// watch. Adding must cost the same at any length (the folder is listed once, not per transfer).
#include "Comparisons.h"
#include "QuroKitWatchConnectivity/WatchUserInfoQueue.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using namespace quro;
namespace fs = std::filesystem;

fs::path makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "quro-watch-queue-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void appendWhileWaiting(benchmark::State& state, int waiting) {
    const auto folder = makeFolder();
    const PropertyListDictionary payload = {{"command", "plyabackStateUpdate"}, {"playbackData", std::string(200, 'x')}};
    {
        WatchUserInfoQueue filling(folder, 64 * 1024 * 1024);
        for (int i = 0; i < waiting; ++i)
            filling.append(payload);
    }
    // What filling left for the disk to write is not part of adding one more.
    ::sync();
    // A fresh queue, as after a restart. Its one listing of the folder comes before the timing:
    // shared among however many adds the run makes, it would weigh by their count, not the length.
    WatchUserInfoQueue queue(folder, 64 * 1024 * 1024);
    queue.byteCount();
    for (auto _ : state) {
        const auto id = queue.append(payload);
        if (!id) {
            state.SkipWithError("the transfer was not kept");
            break;
        }
        state.PauseTiming();
        queue.remove(*id);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}

BENCHMARK_CAPTURE(appendWhileWaiting, waiting100, 100)->Name("WatchUserInfoQueue/appendAt100")->UseRealTime();
BENCHMARK_CAPTURE(appendWhileWaiting, waiting30k, 30'000)->Name("WatchUserInfoQueue/appendAt30k")->UseRealTime();

} // namespace

QURO_BENCH_COMPARE(WatchUserInfoQueueGrowth, "WatchUserInfoQueue/appendAt30k", "WatchUserInfoQueue/appendAt100", 1.5);
