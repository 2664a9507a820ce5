// A 1 GiB background download killed at half its body and continued by a new session after the
// restart, against one uninterrupted background download of the same file in the same run.
//
// The killed run forks a child that downloads until the server has sent half the file and the
// child's partial file holds it, then kills it with SIGKILL; a session with the same identifier in
// this process then finds the task again and continues it with Range/If-Range. Its time runs from
// the fork to the whole file, the restart included. "refetched_pct" is the share of the file the
// server sent twice (goal: at most 1 %). The server is a small sendfile server in this process
// that answers ranges under a fixed ETag; file and data root are on tmpfs.
#include "Bounded.h"
#include "Comparisons.h"
#include "platform/DataRoot.h"
#include "platform/HttpSession.h"
#include "support/LoopbackListener.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quro::bench::kTransferBound;
using quro::bench::waitedFor;
using quro::platform::DataRoot;
using quro::platform::HttpError;
using quro::platform::HttpRequest;
using quro::platform::HttpSession;
using quro::platform::HttpSessionConfiguration;
using quro::platform::HttpSessionDelegate;
using quro::platform::HttpTask;

// 1 << 30 bytes, so the hold point kFileSize / 2 falls at 536870912 bytes.
constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
// The child, the uninterrupted run and the continuing session all use this identifier, which is
// what lets the new session find the killed process's task.
constexpr const char* kIdentifier = "org.quro.client.bench.Resume";
// The quotes are part of the value; If-Range has to match it exactly, or the server answers 200
// with the whole file.
constexpr const char* kEtag = "\"bench-resume-1\"";

// Prefers /dev/shm, so the file and data root sit on tmpfs when it exists.
fs::path sinkFolder() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

/// Serves one file by sendfile with ranges under a fixed ETag, one connection at a time; can stall
/// an answer at an offset until released and then cut it.
class RangeServer {
public:
    explicit RangeServer(int file) : file_(file) {
        // The serving thread handles one connection at a time, so while an answer is held no later
        // request is served until release().
        thread_ = std::thread([this] { listener_.serveEach([this](int connection) { answer(connection); }); });
    }
    ~RangeServer() {
        // Wakes a held answer first; otherwise it would keep waiting on the condition and join()
        // would not return.
        release();
        listener_.shutdown();
        thread_.join();
        ::close(file_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/media.bin"; }
    // Counts only body bytes, summed over every answer since the last resetCount().
    std::int64_t bytesSent() const { return sent_.load(); }
    void resetCount() { sent_.store(0); }

    void holdAt(std::int64_t offset) {
        std::lock_guard lock(mutex_);
        // Clearing held_ makes waitUntilHeld wait for this new hold, not an earlier one.
        holdAt_ = offset;
        held_ = false;
    }
    bool waitUntilHeld(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        // False when no answer reached the hold within `bound`.
        return changed_.wait_for(lock, bound, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // A negative holdAt_ means no hold; a held answer then returns without sending the
            // rest, so its body stays short.
            holdAt_ = -1;
        }
        changed_.notify_all();
    }

private:
    static std::string field(const std::string& request, const std::string& name) {
        // Matching after a CRLF skips the request line; the name and the ": " must match exactly,
        // case included. An absent field gives an empty string.
        const auto at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        // Skips CRLF (2), the name and ": " (2): for "\r\nRange: bytes=5-" that is at + 5 + 4, the
        // start of "bytes".
        const auto start = at + name.size() + 4;
        return request.substr(start, request.find("\r\n", start) - start);
    }

    void answer(int connection) {
        std::string request;
        char buffer[4096];
        // Reads until the end of the headers, giving up past 64 KiB or when the peer closes or
        // fails.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const auto count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        off_t offset = 0;
        const auto range = field(request, "Range");
        // A Range without a matching If-Range is ignored and the whole file goes out from offset
        // 0.
        const bool partial = range.starts_with("bytes=") && field(request, "If-Range") == kEtag;
        if (partial)
            offset = std::stoll(range.substr(6));
        std::string head = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") +
                           "\r\nContent-Type: application/octet-stream\r\nETag: " + kEtag +
                           "\r\nContent-Length: " + std::to_string(kFileSize - offset) + "\r\nConnection: close\r\n";
        if (partial)
            head += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(kFileSize - 1) + "/" +
                    std::to_string(kFileSize) + "\r\n";
        head += "\r\n";
        // MSG_MORE lets the head go out with the first sendfile chunk; MSG_NOSIGNAL turns a closed
        // peer into an error instead of SIGPIPE.
        if (::send(connection, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) != static_cast<ssize_t>(head.size()))
            return;
        while (offset < kFileSize) {
            std::int64_t end = kFileSize;
            {
                std::unique_lock lock(mutex_);
                // On reaching the hold, marks it held, wakes waitUntilHeld, waits for release and
                // then returns, so the connection closes short of the whole body.
                if (holdAt_ >= 0 && offset >= holdAt_) {
                    held_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [this] { return holdAt_ < 0; });
                    return;
                }
                // Caps this chunk at the hold so sendfile stops exactly there instead of sending
                // past it.
                if (holdAt_ >= 0)
                    end = holdAt_;
            }
            const off_t before = offset;
            // At most 8 MiB per call, so the hold is checked between chunks; sendfile advances
            // offset itself.
            const auto count = ::sendfile(connection, file_, &offset, static_cast<std::size_t>(std::min<std::int64_t>(end - offset, 8 << 20)));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            // Adds what offset actually advanced, which may be less than asked.
            sent_ += offset - before;
        }
    }

    int file_;
    quro::testing::LoopbackListener listener_;
    std::thread thread_;
    // Atomic because the serving thread adds to it while the benchmark thread reads and resets it.
    std::atomic<std::int64_t> sent_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t holdAt_ = -1;
    bool held_ = false;
};

/// Hands the finished file over (moving it aside, as a client keeps it) and tells when the task ends.
class Receiver final : public HttpSessionDelegate {
public:
    explicit Receiver(fs::path kept) : kept_(std::move(kept)) {}

    void URLSession(HttpSession&, HttpTask&, const fs::path& didFinishDownloadingToURL) override {
        std::error_code error;
        // A failed rename is ignored here; keptWhole then finds no whole file at kept_.
        fs::rename(didFinishDownloadingToURL, kept_, error);
    }
    void URLSession(HttpSession&, HttpTask&, const std::optional<HttpError>& didCompleteWithError) override {
        // True when the task ended without an error.
        promise_.set_value(!didCompleteWithError);
    }
    /// Whether the task succeeded; none when it did not end within `bound`.
    std::optional<bool> waitWithin(std::chrono::seconds bound) { return quro::bench::getWithin(done_, bound); }

private:
    const fs::path kept_;
    std::promise<bool> promise_;
    // Declared after promise_, so the promise exists when the future is taken from it.
    std::future<bool> done_ = promise_.get_future();
};

class ResumeSetup {
public:
    static ResumeSetup& shared() {
        // Made on first use and shared by both benchmarks, so the 1 GiB file is written once per
        // run.
        static ResumeSetup setup;
        return setup;
    }

    RangeServer& server() { return *server_; }
    const fs::path& folder() const { return folder_; }

private:
    ResumeSetup() {
        std::string pattern = (sinkFolder() / "quro-resume-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place within pattern's buffer.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        const auto path = folder_ / "served.bin";
        {
            std::ofstream out(path, std::ios::binary);
            // A 1 MiB block of 131072 words, written 1024 times.
            std::vector<std::uint64_t> block((1u << 20) / 8);
            // Xorshift needs a nonzero state; from zero it would only ever give zeros.
            std::uint64_t state = 0x9e3779b97f4a7c15ull;
            for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
                for (auto& word : block) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    word = state;
                }
                out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
            }
        }
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The open descriptor keeps the data readable while its name is gone.
        fs::remove(path);
        server_ = std::make_unique<RangeServer>(file);
        std::cout << "Resume1GiB: 1 GiB from a ranged sendfile server on 127.0.0.1 into a background session's\n"
                     "  download task (data root on tmpfs). killedAtHalf: a forked child downloads until half the\n"
                     "  body is in its partial file and is killed; a new session continues the task by range.\n"
                     "  Its time runs from the fork to the whole file. refetched_pct: bytes sent twice.\n"
                  << std::flush;
    }
    ~ResumeSetup() {
        // The server goes first, so its thread is joined and the descriptor closed before the
        // folder is removed.
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    std::unique_ptr<RangeServer> server_;
};

/// A fresh data root for one iteration; the kept file goes beside it.
fs::path freshRoot(const fs::path& folder) {
    std::error_code ignored;
    // Errors are ignored because on the first iteration there is nothing to remove.
    fs::remove_all(folder / "data", ignored);
    fs::remove(folder / "kept.bin", ignored);
    fs::create_directories(folder / "data");
    // Set before any fork, so the child and the continuing session look below the same root.
    DataRoot::set(folder / "data");
    return folder / "kept.bin";
}

std::int64_t largestPartial() {
    std::int64_t largest = 0;
    std::error_code error;
    // A directory that cannot be read gives 0; a file whose size fails counts as -1, so neither
    // stops the wait early.
    for (const auto& entry : fs::directory_iterator(DataRoot::tmp(), error))
        largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(entry.file_size(error)));
    return largest;
}

bool keptWhole(const fs::path& kept) {
    std::error_code error;
    // On error file_size yields (uintmax_t)-1, which as -1 never equals kFileSize.
    return static_cast<std::int64_t>(fs::file_size(kept, error)) == kFileSize && !error;
}

void reportBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * kFileSize);
    // Items are MiB, 1024 per iteration.
    state.SetItemsProcessed(state.iterations() * (kFileSize >> 20));
}

void uninterrupted(benchmark::State& state) {
    auto& setup = ResumeSetup::shared();
    for (auto _ : state) {
        state.PauseTiming();
        const auto kept = freshRoot(setup.folder());
        state.ResumeTiming();
        auto receiver = std::make_shared<Receiver>(kept);
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier), receiver);
        session->downloadTask(HttpRequest(setup.server().url()))->resume();
        const auto ok = receiver->waitWithin(kTransferBound);
        // The session's teardown falls inside the timed part.
        session.reset();
        // Empty means the bound passed; *ok false means the task ended with an error.
        if (!ok) {
            state.SkipWithError(waitedFor(kTransferBound, "the download task to end").c_str());
            return;
        }
        state.PauseTiming();
        const bool whole = *ok && keptWhole(kept);
        state.ResumeTiming();
        if (!whole) {
            state.SkipWithError("the download did not bring the whole file");
            return;
        }
    }
    reportBytes(state);
    state.SetLabel("background download task, one go");
}

[[noreturn]] void downloadInChild(const std::string& url) {
    // The delegate is a plain HttpSessionDelegate: the child only transfers and never keeps the
    // file.
    auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier),
                                     std::make_shared<HttpSessionDelegate>());
    session->downloadTask(HttpRequest(url))->resume();
    // The child never returns into the benchmark code; it waits here until SIGKILL.
    for (;;)
        ::pause();
}

void killedAtHalf(benchmark::State& state) {
    auto& setup = ResumeSetup::shared();
    auto& server = setup.server();
    double refetchedPercent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto kept = freshRoot(setup.folder());
        // Reset and hold are set before the fork, so the child's first request is counted and
        // stops at half the file.
        server.resetCount();
        server.holdAt(kFileSize / 2);
        state.ResumeTiming();
        // The timed part includes the fork; child 0 is the new process, a negative value means the
        // fork failed.
        const pid_t child = ::fork();
        if (child == 0)
            downloadInChild(server.url());
        std::string waitedOut;
        if (child <= 0 || !server.waitUntilHeld(kTransferBound))
            waitedOut = waitedFor(kTransferBound, "the first process's download to reach the middle of the file");
        const auto halfSince = std::chrono::steady_clock::now();
        // The server having sent half is not enough; polls every 200 µs until the child's partial
        // file holds it too, up to kTransferBound.
        while (waitedOut.empty() && largestPartial() < kFileSize / 2) {
            if (std::chrono::steady_clock::now() - halfSince > kTransferBound)
                waitedOut = waitedFor(kTransferBound, "the first process's partial file to hold half the file");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Killed and reaped even after a timeout, so no child outlives the iteration.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        // After the kill the held answer returns and its connection closes, freeing the single
        // serving thread for the continued request.
        server.release();
        if (!waitedOut.empty()) {
            state.SkipWithError(waitedOut.c_str());
            return;
        }
        auto receiver = std::make_shared<Receiver>(kept);
        // No task is created here: the session with the same identifier finds the killed task and
        // continues it, reporting to receiver.
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier), receiver);
        const auto ok = receiver->waitWithin(kTransferBound);
        session.reset();
        if (!ok) {
            state.SkipWithError(waitedFor(kTransferBound, "the continued download task to end").c_str());
            return;
        }
        state.PauseTiming();
        const bool whole = *ok && keptWhole(kept);
        // Example: 512 MiB to the child and 512 MiB for the range gives 0 %; a continuation
        // answered 200 from offset 0 would send 1.5 GiB in all, giving 50 %.
        refetchedPercent = std::max(refetchedPercent, 100.0 * static_cast<double>(server.bytesSent() - kFileSize) /
                                                          static_cast<double>(kFileSize));
        state.ResumeTiming();
        if (!whole) {
            state.SkipWithError("the continued download did not bring the whole file");
            return;
        }
    }
    reportBytes(state);
    state.counters["refetched_pct"] = refetchedPercent;
    state.SetLabel(refetchedPercent <= 1.0 ? "killed at 50 %, continued by range (refetched <= 1 %)"
                                           : "killed at 50 %, continued by range: REFETCHED MORE THAN 1 %");
}

} // namespace

// Real time, since the transfer runs on other threads and, for the killed run, in another process.
BENCHMARK(uninterrupted)->Name("Resume1GiB/uninterrupted")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(killedAtHalf)->Name("Resume1GiB/killedAtHalf")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A kill and a restart cost at most a tenth of one whole download.
QURO_BENCH_COMPARE(ResumeAfterKill, "Resume1GiB/killedAtHalf", "Resume1GiB/uninterrupted", 1.10);
