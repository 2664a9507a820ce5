// Downloads from a loopback server through the HTTP session layer, against the curl command line
// fetching the same file from the same server in the same run.
//
// Two figures of the session layer: its download task, which writes a 512 MiB body to a file below
// DATA/tmp, with the data root on the same tmpfs that curl writes to; and its data task, whose body
// ends up in memory, on a 48 MiB body (a reply held in memory stops at 64 MiB). The baseline with
// the goal, for both, is curl writing the same body to a file on tmpfs: that too copies every byte
// into RAM. Two more baselines tell the sink from the layer: libcurl's easy
// interface with the command line's receive buffer, appending to a string as the data task does
// (curl writing to memory), and curl to /dev/null, which keeps nothing. The "memorySink" row is the
// in-memory body alone: the same appends with no network at all.
// Each iteration is a fresh session (or curl process) and a fresh connection. The server is a
// small sendfile server in this process; it reads the file in constant memory.
#include "Bounded.h"
#include "Comparisons.h"
#include "platform/DataRoot.h"
#include "platform/HttpSession.h"
#include "support/LoopbackListener.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quro::bench::kTransferBound;
using quro::bench::waitedFor;
using quro::platform::DataRoot;
using quro::platform::HttpError;
using quro::platform::HttpRequest;
using quro::platform::HttpResponse;
using quro::platform::HttpResult;
using quro::platform::HttpSession;
using quro::platform::HttpSessionConfiguration;

constexpr std::uint64_t kFileSize = 512ull << 20;
/// For the data task: within the ceiling of a reply held in memory.
constexpr std::uint64_t kInMemorySize = 48ull << 20;
constexpr const char* kFilePath = "/download.bin";
/// The first kInMemorySize bytes of the file.
constexpr const char* kInMemoryPath = "/in-memory.bin";
/// What the curl command line sets as CURLOPT_BUFFERSIZE (see `curl --libcurl`).
constexpr long kCurlToolBufferSize = 100 * 1024;
/// libcurl's default receive buffer, which the session layer keeps.
constexpr std::size_t kLibcurlDefaultChunk = 16 * 1024;

/// A folder from mkdtemp, removed with everything in it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& parent) {
        std::string pattern = (parent / "quro-download-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed in " + parent.string());
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Pseudo-random bytes, so that nothing on the way can shortcut zero pages or compress.
void writeFile(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < kFileSize; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
}

/// The file to serve, open for reading. Its folder is gone when this returns, so that not even a
/// killed run leaves the 512 MiB behind.
int makeServedFile() {
    TemporaryFolder folder(fs::temp_directory_path());
    const auto path = folder.path() / "download.bin";
    writeFile(path);
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throw std::runtime_error("could not open " + path.string());
    return file;
}

/// Serves one open file on 127.0.0.1, one connection at a time, by sendfile; closes after each
/// answer so that no idle keep-alive connection holds the single serving thread.
class SendfileServer {
public:
    explicit SendfileServer(int file) : file_(file) {
        thread_ = std::thread([this] { listener_.serveEach([this](int connection) { answer(connection); }); });
    }
    ~SendfileServer() {
        listener_.shutdown();
        thread_.join();
        ::close(file_);
    }
    SendfileServer(const SendfileServer&) = delete;
    SendfileServer& operator=(const SendfileServer&) = delete;

    /// The address of the first `size` bytes: kFileSize or kInMemorySize.
    std::string url(std::uint64_t size) const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + (size == kFileSize ? kFilePath : kInMemoryPath);
    }

private:
    void answer(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const auto count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        const bool whole = request.starts_with(std::string("GET ") + kFilePath + " ");
        if (!whole && !request.starts_with(std::string("GET ") + kInMemoryPath + " ")) {
            const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            return;
        }
        const std::uint64_t size = whole ? kFileSize : kInMemorySize;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        if (::send(connection, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) ==
            static_cast<ssize_t>(head.size())) {
            off_t offset = 0;
            while (static_cast<std::uint64_t>(offset) < size) {
                const auto sent = ::sendfile(connection, file_, &offset, size - static_cast<std::uint64_t>(offset));
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent <= 0)
                    break;
            }
        }
    }

    int file_;
    quro::testing::LoopbackListener listener_;
    std::thread thread_;
};

/// The served file, its server and the tmpfs folder curl and the download task write to; made on
/// first use, removed at exit.
class DownloadSetup {
public:
    static DownloadSetup& shared() {
        static DownloadSetup setup;
        return setup;
    }

    std::string url(std::uint64_t size) const { return server_.url(size); }
    fs::path curlTarget() const { return sink_.path() / "download.bin"; }
    /// The download task's data root, on the same tmpfs as `curlTarget`.
    fs::path dataRoot() const { return sink_.path() / "data"; }
    /// Where the download task's handler moves the finished file, as a client keeps a download.
    fs::path downloadTaskTarget() const { return sink_.path() / "kept.bin"; }

private:
    DownloadSetup()
        : sink_(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
        , server_(makeServedFile()) {
        std::cout << "Download512MiB, Download48MiB: pseudo-random bytes from a sendfile server on 127.0.0.1 (in\n"
                     "  this process), a fresh session or curl process per download. downloadTask writes 512 MiB\n"
                     "  to a file below DATA/tmp with the data root on tmpfs, and its handler moves the file aside\n"
                     "  (its removal, like that of curl's file, is not timed); dataTask keeps 48 MiB in memory (a\n"
                     "  reply held in memory stops at 64 MiB). Both are held to curl writing the same body to a\n"
                     "  file on the same tmpfs ("
                  << sink_.path().parent_path().string()
                  << "),\n"
                     "  which also copies every byte into RAM. libcurlMem is curl writing to memory: libcurl's\n"
                     "  easy interface with the command line's 100 KiB buffer appending to a string, as the data\n"
                     "  task does; memorySink is those appends alone, without network; curlDevNull keeps nothing.\n"
                     "  peak_rss_MiB: resident growth of the process (of curl, for curl) during one download.\n"
                  << std::flush;
    }

    TemporaryFolder sink_;
    SendfileServer server_;
};

/// The peak resident size of this process since the last reset, and its current size, in MiB.
struct ResidentMemory {
    double peakMiB = 0;
    double currentMiB = 0;

    static ResidentMemory read() {
        ResidentMemory memory;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:"))
                memory.peakMiB = std::stod(line.substr(6)) / 1024;
            else if (line.starts_with("VmRSS:"))
                memory.currentMiB = std::stod(line.substr(6)) / 1024;
        }
        return memory;
    }

    /// Lets the peak start again from the current size.
    static void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
};

void reportBytes(benchmark::State& state, std::uint64_t size) {
    const auto bytes = static_cast<std::int64_t>(state.iterations() * size);
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(bytes >> 20);
}

void sessionDataTask(benchmark::State& state, std::uint64_t size) {
    auto& setup = DownloadSetup::shared();
    double peakGrowthMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResidentMemory::resetPeak();
        const double before = ResidentMemory::read().currentMiB;
        state.ResumeTiming();

        auto finished = std::make_shared<std::promise<HttpResult>>();
        auto done = finished->get_future();
        auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration());
        session
            ->dataTask(HttpRequest(setup.url(size)),
                       [finished](HttpResult result) { finished->set_value(std::move(result)); })
            ->resume();
        auto got = quro::bench::getWithin(done, kTransferBound);
        session.reset();
        if (!got) {
            state.SkipWithError(waitedFor(kTransferBound, "the data task to end").c_str());
            return;
        }
        HttpResult result = std::move(*got);

        state.PauseTiming();
        peakGrowthMiB = std::max(peakGrowthMiB, ResidentMemory::read().peakMiB - before);
        const bool complete = !result.error && result.response && result.response->statusCode == 200 &&
                              result.data.size() == size;
        result = {};
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError("the data task did not bring the whole file");
            return;
        }
    }
    reportBytes(state, size);
    state.counters["peak_rss_MiB"] = peakGrowthMiB;
    state.SetLabel("data task, body in memory");
}

void sessionDownloadTask(benchmark::State& state) {
    auto& setup = DownloadSetup::shared();
    // This process keeps no other files below a data root.
    DataRoot::set(setup.dataRoot());
    const fs::path kept = setup.downloadTaskTarget();
    double peakGrowthMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResidentMemory::resetPeak();
        const double before = ResidentMemory::read().currentMiB;
        state.ResumeTiming();

        struct Outcome {
            std::optional<HttpResponse> response;
            std::optional<HttpError> error;
            bool moved = false;
        };
        auto finished = std::make_shared<std::promise<Outcome>>();
        auto done = finished->get_future();
        auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration());
        session
            ->downloadTask(HttpRequest(setup.url(kFileSize)),
                           [finished, kept](std::optional<fs::path> location, std::optional<HttpResponse> response,
                                            std::optional<HttpError> error) {
                               std::error_code renameError;
                               if (location)
                                   fs::rename(*location, kept, renameError);
                               finished->set_value({std::move(response), std::move(error), location && !renameError});
                           })
            ->resume();
        auto got = quro::bench::getWithin(done, kTransferBound);
        session.reset();
        if (!got) {
            state.SkipWithError(waitedFor(kTransferBound, "the download task to end").c_str());
            return;
        }
        Outcome outcome = std::move(*got);

        state.PauseTiming();
        peakGrowthMiB = std::max(peakGrowthMiB, ResidentMemory::read().peakMiB - before);
        std::error_code error;
        const auto size = fs::file_size(kept, error);
        fs::remove(kept, error);
        const bool complete = !outcome.error && outcome.response && outcome.response->statusCode == 200 &&
                              outcome.moved && size == kFileSize;
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError("the download task did not bring the whole file");
            return;
        }
    }
    reportBytes(state, kFileSize);
    state.counters["peak_rss_MiB"] = peakGrowthMiB;
    state.SetLabel("download task, body to a file on tmpfs");
}

/// Appends to a string without reserving, as the data task's body grows.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

void libcurlToMemory(benchmark::State& state, std::uint64_t size) {
    auto& setup = DownloadSetup::shared();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = setup.url(size);
    double peakGrowthMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResidentMemory::resetPeak();
        const double before = ResidentMemory::read().currentMiB;
        state.ResumeTiming();

        std::string body;
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlToolBufferSize);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(kTransferBound.count()));
        const CURLcode code = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);

        state.PauseTiming();
        peakGrowthMiB = std::max(peakGrowthMiB, ResidentMemory::read().peakMiB - before);
        const bool complete = code == CURLE_OK && status == 200 && body.size() == size;
        body = {};
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError(("libcurl did not bring the whole file within " +
                                 std::to_string(kTransferBound.count()) + " s")
                                    .c_str());
            return;
        }
    }
    reportBytes(state, size);
    state.counters["peak_rss_MiB"] = peakGrowthMiB;
    state.SetLabel("libcurl easy, 100 KiB buffer, body in memory");
}

/// The in-memory body alone: 16 KiB appends of the served bytes' size, no network.
void memorySink(benchmark::State& state, std::uint64_t size) {
    const std::string chunk(kLibcurlDefaultChunk, 'x');
    double peakGrowthMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResidentMemory::resetPeak();
        const double before = ResidentMemory::read().currentMiB;
        state.ResumeTiming();

        std::string body;
        for (std::uint64_t appended = 0; appended < size; appended += chunk.size())
            body.append(chunk);
        benchmark::DoNotOptimize(body.data());

        state.PauseTiming();
        peakGrowthMiB = std::max(peakGrowthMiB, ResidentMemory::read().peakMiB - before);
        body = {};
        state.ResumeTiming();
    }
    reportBytes(state, size);
    state.counters["peak_rss_MiB"] = peakGrowthMiB;
    state.SetLabel("16 KiB appends to a string, no network");
}

/// Runs curl to completion; answers its peak resident size in MiB, or none when it failed or ran
/// past the bound.
std::optional<double> runCurl(const std::string& url, const std::string& output) {
    const std::string bound = std::to_string(kTransferBound.count());
    std::vector<std::string> arguments{"curl",       "--silent", "--show-error", "--fail",
                                       "--max-time", bound,      "--output",     output, url};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

void curlCommand(benchmark::State& state, std::uint64_t size, bool toTmpfs) {
    auto& setup = DownloadSetup::shared();
    const std::string output = toTmpfs ? setup.curlTarget().string() : "/dev/null";
    double peakMiB = 0;
    for (auto _ : state) {
        const auto peak = runCurl(setup.url(size), output);
        if (!peak) {
            state.SkipWithError(("curl failed, or did not end within " +
                                 std::to_string(kTransferBound.count()) + " s (is it on the PATH?)")
                                    .c_str());
            return;
        }
        peakMiB = std::max(peakMiB, *peak);
        if (toTmpfs) {
            state.PauseTiming();
            std::error_code error;
            const auto written = fs::file_size(output, error);
            fs::remove(output, error);
            state.ResumeTiming();
            if (written != size) {
                state.SkipWithError("curl did not write the whole file");
                return;
            }
        }
    }
    reportBytes(state, size);
    state.counters["peak_rss_MiB"] = peakMiB;
    state.SetLabel(toTmpfs ? "curl --output file on tmpfs" : "curl --output /dev/null");
}

} // namespace

BENCHMARK_CAPTURE(curlCommand, whole, kFileSize, true)
    ->Name("Download512MiB/curlTmpfs")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(sessionDownloadTask)
    ->Name("Download512MiB/downloadTask")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_CAPTURE(curlCommand, tmpfs, kInMemorySize, true)
    ->Name("Download48MiB/curlTmpfs")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(curlCommand, devNull, kInMemorySize, false)
    ->Name("Download48MiB/curlDevNull")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(libcurlToMemory, memory, kInMemorySize)
    ->Name("Download48MiB/libcurlMem")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(memorySink, appends, kInMemorySize)
    ->Name("Download48MiB/memorySink")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(sessionDataTask, memory, kInMemorySize)
    ->Name("Download48MiB/dataTask")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The download task, which keeps the free-space reserve as it writes, no slower than curl writing
// the same file to the same tmpfs; the data task within 10 % of curl's time for the same body.
QURO_BENCH_COMPARE(DownloadTaskTmpfs, "Download512MiB/downloadTask", "Download512MiB/curlTmpfs", 1.00);
QURO_BENCH_COMPARE(DownloadTmpfs, "Download48MiB/dataTask", "Download48MiB/curlTmpfs", 1.10);
QURO_BENCH_COMPARE(DownloadMemory, "Download48MiB/dataTask", "Download48MiB/libcurlMem");
QURO_BENCH_COMPARE(DownloadDevNull, "Download48MiB/dataTask", "Download48MiB/curlDevNull");
