// Byte ranges of a 2 GiB sparse file under "/Documents/", served by our loopback server and by
// nginx from the same folder in the same run, each in a process of its own, fetched over one
// keep-alive connection by the same small client, and by 200 such clients at once (each asking for
// 100 scattered 64 KiB ranges; a request closed unanswered counts as failed and fails the figure).
// Each figure also reports the server process's peak resident memory, which must not grow with
// the file: files go out by sendfile.
// Without nginx on the PATH the baselines are skipped and only our figures are printed.
#include "Comparisons.h"
#include "platform/DataRoot.h"
#include "platform/LoopbackWebServer.h"
#include "support/RawHttpClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2ull << 30 is 2,147,483,648 bytes; ftruncate extends the file without writing data, so it reads
// as zeros.
constexpr std::uint64_t kFileSize = 2ull << 30;
// The URL path; it names the file ServedFolder makes under root/Documents, which nginx finds
// through its root and our server through DataRoot.
constexpr const char* kFilePath = "/Documents/movie.mkv";

std::uint16_t freeLoopbackPort() { return quro::testing::HeldLoopbackPort().port(); }

/// A connection to 127.0.0.1:`port` that sends small requests at once; -1 when refused.
int connectTo(std::uint16_t port) {
    int fd;
    try {
        fd = quro::testing::connectLoopback(port);
    } catch (const std::runtime_error&) {
        // A refused connection throws runtime_error; returning -1 lets waitUntilListening poll
        // again instead of failing.
        return -1;
    }
    // TCP_NODELAY sends each small request at once instead of holding it back for more data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// The largest resident size (VmHWM) of a process and of its children, in MiB.
double peakResidentMiB(pid_t pid) {
    double kib = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // "VmHWM:" is six characters, so substr(6) leaves something like "  12345 kB", where stod
    // skips the blanks and stops before "kB"; when the process is gone the file does not open and
    // it adds nothing.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            kib += std::stod(line.substr(6));
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    // Recurses into each child listed for the main thread, so nginx's master and its worker are
    // summed: 4,096 kB plus 8,192 kB gives 12 MiB; a child's MiB goes back to KiB before adding.
    for (pid_t child; children >> child;)
        kib += peakResidentMiB(child) * 1024;
    return kib / 1024;
}

/// A data root with the sparse file, readable by an nginx worker that runs as another user.
class ServedFolder {
public:
    ServedFolder() {
        char pattern[] = "/tmp/quro-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place and creates the folder.
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
        fs::create_directories(root_ / "Documents");
        fs::create_directories(root_ / "www");
        // Set explicitly, so the umask cannot take read or search rights away from the folder.
        fs::permissions(root_ / "Documents", fs::perms(0755));
        const auto file = root_ / "Documents" / "movie.mkv";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // ftruncate to kFileSize gives the full size without writing any blocks.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0)
            throw std::runtime_error("could not make the sparse file");
        ::close(fd);
    }
    ~ServedFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

/// A server in a child process, stopped with SIGTERM when this object goes.
class ServerProcess {
public:
    ServerProcess(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
    ~ServerProcess() {
        // fork returns -1 on failure, and kill(-1, …) would signal every process this user may
        // signal; waitpid reaps the child after SIGTERM.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    double peakResidentMiB() const { return ::peakResidentMiB(pid_); }

    /// Waits until the port accepts connections; false when the process ended first.
    bool waitUntilListening() const {
        // 500 tries 10 ms apart give the server about 5 s to start listening.
        for (int attempt = 0; attempt < 500; ++attempt) {
            // WNOHANG returns the pid only once the child has ended, for example with exit code
            // 127 after a failed exec, so waiting longer is useless.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return false;
            const int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_;
    std::uint16_t port_;
};

constexpr const char* kServeRootVariable = "QURO_BENCH_LOOPBACK_ROOT";
constexpr const char* kServePortVariable = "QURO_BENCH_LOOPBACK_PORT";

// Our server runs in a fresh copy of this program (the benchmark process may hold threads of
// other benchmarks, which a plain fork would leave in an unknown state): with the two variables
// set, the copy serves until its parent goes, and never reaches main.
[[maybe_unused]] const bool servesBeforeMain = [] {
    // In a normal run both variables are unset, the lambda returns false and main runs the
    // benchmarks.
    const char* root = std::getenv(kServeRootVariable);
    const char* port = std::getenv(kServePortVariable);
    if (!root || !port)
        return false;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // DataRoot is set before the server is constructed, so the server can find "/Documents/" under
    // root.
    quro::platform::DataRoot::set(root);
    quro::platform::LoopbackWebServer server(fs::path(root) / "www");
    // _exit skips static destructors; the ended process lets waitUntilListening give up at once.
    if (!server.startServer(static_cast<std::uint16_t>(std::stoi(port))))
        ::_exit(1);
    // pause sleeps until a signal comes; SIGTERM's default action ends the copy.
    for (;;)
        ::pause();
}();

std::unique_ptr<ServerProcess> startOurServer(const fs::path& root) {
    const auto port = freeLoopbackPort();
    const pid_t pid = ::fork();
    // Only the child sets the variables, so the benchmark process itself never takes the serving
    // branch.
    if (pid == 0) {
        ::setenv(kServeRootVariable, root.c_str(), 1);
        ::setenv(kServePortVariable, std::to_string(port).c_str(), 1);
        ::execl("/proc/self/exe", "quro_benchmarks", nullptr);
        ::_exit(127);
    }
    auto process = std::make_unique<ServerProcess>(pid, port);
    // nullptr when the server never listened; the ServerProcess is then destroyed, which still
    // sends SIGTERM and reaps.
    return process->waitUntilListening() ? std::move(process) : nullptr;
}

std::unique_ptr<ServerProcess> startNginx(const fs::path& root) {
    const auto port = freeLoopbackPort();
    // Under root, so the config, logs and temporary folders go away with ServedFolder.
    const auto prefix = root / "nginx";
    fs::create_directories(prefix);
    const auto config = prefix / "nginx.conf";
    // With daemon off, the forked pid stays nginx's master, so kill and waitpid reach it;
    // keepalive_requests lets one connection last a whole benchmark, the temp paths keep nginx out
    // of system folders, and "location /Documents/" serves root plus the URI.
    std::ofstream(config) << "worker_processes 1;\n"
                          << "daemon off;\n"
                          << "pid " << (prefix / "nginx.pid").string() << ";\n"
                          << "error_log " << (prefix / "error.log").string() << " warn;\n"
                          << "events { worker_connections 1024; }\n"
                          << "http {\n"
                          << "  access_log off;\n"
                          << "  sendfile on;\n"
                          << "  tcp_nodelay on;\n"
                          << "  keepalive_requests 1000000;\n"
                          << "  default_type application/octet-stream;\n"
                          << "  types { video/x-matroska mkv; }\n"
                          << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
                          << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
                          << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
                          << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
                          << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
                          << "  server {\n"
                          << "    listen 127.0.0.1:" << port << ";\n"
                          << "    root " << root.string() << ";\n"
                          << "    location /Documents/ { }\n"
                          << "  }\n"
                          << "}\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const auto errorLog = (prefix / "error.log").string();
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", config.c_str(), nullptr);
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", config.c_str(),
                nullptr);
        ::_exit(127);
    }
    auto process = std::make_unique<ServerProcess>(pid, port);
    return process->waitUntilListening() ? std::move(process) : nullptr;
}

/// One keep-alive connection that fetches ranges and throws their bytes away; a server silent
/// for kSilence fails the fetch.
class RangeClient {
public:
    static constexpr std::chrono::seconds kSilence{60};

    // Each connection owns one receive buffer of bufferSize bytes, 1 MiB unless the caller passes
    // less.
    explicit RangeClient(std::uint16_t port, std::size_t bufferSize = 1 << 20)
        : port_(port), fd_(connectTo(port)), buffer_(bufferSize) {
        if (fd_ < 0)
            throw std::runtime_error("cannot connect");
        // SO_RCVTIMEO makes a recv with no data for kSilence fail with EAGAIN or EWOULDBLOCK
        // instead of blocking.
        const timeval silence{kSilence.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    }
    ~RangeClient() { ::close(fd_); }

    /// Fetches [offset, offset + length), or the whole file when length is 0; answers the body size.
    std::uint64_t fetch(std::uint64_t offset, std::uint64_t length) {
        // For offset 0 and length 65,536 the request carries "Range: bytes=0-65535", because the
        // end of a range is inclusive.
        std::string request = std::string("GET ") + kFilePath + " HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(port_) + "\r\n";
        if (length > 0)
            request += "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "\r\n";
        request += "\r\n";
        // MSG_NOSIGNAL turns a send on a connection the server closed into an error instead of a
        // SIGPIPE that would end the program.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");

        std::string head;
        std::size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            // Reads up to 4,096 bytes at a time until the blank line; the last read can carry the
            // start of the body as well.
            const auto count = ::recv(fd_, buffer_.data(), 4096, 0);
            if (count <= 0)
                throw std::runtime_error(closedOrSilent("the answer's header"));
            head.append(buffer_.data(), static_cast<std::size_t>(count));
            headEnd = head.find("\r\n\r\n");
        }
        // The status code sits at offsets 9 to 11, right after "HTTP/1.1 ".
        const int status = std::stoi(head.substr(9, 3));
        // 206 is expected for a range and 200 for the whole file.
        if (status != (length > 0 ? 206 : 200))
            throw std::runtime_error("unexpected status " + std::to_string(status));
        const auto lengthAt = head.find("\r\nContent-Length: ");
        if (lengthAt == std::string::npos)
            throw std::runtime_error("no Content-Length");
        // 18 is the length of "\r\nContent-Length: ".
        const std::uint64_t bodySize = std::stoull(head.substr(lengthAt + 18));
        // Body bytes that arrived with the header: a 300-byte head whose blank line ends at 200
        // already holds 100.
        std::uint64_t received = head.size() - (headEnd + 4);
        while (received < bodySize) {
            // Never asks for more than the rest of this body, so bytes of a later answer on the
            // keep-alive connection are not consumed here.
            const auto wanted = std::min<std::uint64_t>(buffer_.size(), bodySize - received);
            const auto count = ::recv(fd_, buffer_.data(), wanted, 0);
            if (count <= 0)
                throw std::runtime_error(closedOrSilent("the answer's body"));
            received += static_cast<std::uint64_t>(count);
        }
        return bodySize;
    }

private:
    static std::string closedOrSilent(const std::string& part) {
        // After a SO_RCVTIMEO timeout, recv leaves EAGAIN or EWOULDBLOCK in errno.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return "waited " + std::to_string(kSilence.count()) + " s for " + part;
        return "connection closed in " + part;
    }

    std::uint16_t port_;
    int fd_;
    std::vector<char> buffer_;
};

/// Both servers over one folder, started once for the whole run.
class Servers {
public:
    static Servers& shared() {
        // Both servers start on the first call, from whichever benchmark runs first, and stop when
        // the static is destroyed at exit.
        static Servers servers;
        return servers;
    }
    ServerProcess* ours() { return ours_.get(); }
    ServerProcess* nginx() { return nginx_.get(); }

private:
    // A server that fails to start leaves its pointer null, and its benchmarks skip.
    Servers() : ours_(startOurServer(folder_.root())), nginx_(startNginx(folder_.root())) {}

    // Declared first, so the folder exists before either server starts and is removed only after
    // both have stopped.
    ServedFolder folder_;
    std::unique_ptr<ServerProcess> ours_;
    std::unique_ptr<ServerProcess> nginx_;
};

enum class Offsets { Sequential, Scattered };

void fetchRanges(benchmark::State& state, ServerProcess* server, std::uint64_t rangeSize, Offsets offsets) {
    if (!server) {
        state.SkipWithError("the server did not start (is nginx installed?)");
        return;
    }
    std::uint64_t bytes = 0;
    std::uint64_t next = 0;
    std::uint64_t random = 0x9e3779b97f4a7c15ull;
    try {
        RangeClient client(server->port());
        for (auto _ : state) {
            // A rangeSize of 0 fetches the whole file on each iteration.
            if (rangeSize == 0) {
                bytes += client.fetch(0, 0);
                continue;
            }
            std::uint64_t offset = next;
            if (offsets == Offsets::Scattered) {
                random = random * 6364136223846793005ull + 1442695040888963407ull;
                // The offset stays below kFileSize - rangeSize, so the range always ends inside
                // the file: for 64 KiB, below 2,147,418,112.
                offset = (random >> 11) % (kFileSize - rangeSize);
            } else {
                // The offset used is next before this step; 16 MiB ranges cover the 2 GiB file in
                // 128 fetches, then start again at 0.
                next = (next + rangeSize) % kFileSize;
            }
            bytes += client.fetch(offset, rangeSize);
        }
    } catch (const std::runtime_error& error) {
        // An errored run is left out by CollectingReporter, so its pair prints as not measured.
        state.SkipWithError(error.what());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Items are whole MiB, so the table's items per second reads as MiB per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(bytes >> 20));
    state.counters["MiB"] = static_cast<double>(bytes >> 20);
    // VmHWM is the peak over the process's whole life, so it also covers earlier benchmarks
    // against the same server.
    state.counters["peak_rss_MiB"] = server->peakResidentMiB();
}

constexpr int kManyClients = 200;
constexpr int kRequestsPerClient = 100;

// 200 clients at once, each on its own keep-alive connection (a new one after a failure); all connect
// before any asks, so that every connection is open at the same time.
void fetchRangesFromManyClients(benchmark::State& state, ServerProcess* server) {
    if (!server) {
        state.SkipWithError("the server did not start (is nginx installed?)");
        return;
    }
    constexpr std::uint64_t rangeSize = 64u << 10;
    // Shared by all threads and summed over every iteration.
    std::atomic<std::uint64_t> answered{0}, failed{0}, bytes{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        // Every thread arrives, even one whose first connect failed, so the latch always opens.
        std::latch connected(kManyClients);
        for (int index = 0; index < kManyClients; ++index)
            clients.emplace_back([&, index] {
                // A different starting value per thread, so the clients ask for different ranges.
                std::uint64_t random = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(index + 1);
                std::unique_ptr<RangeClient> client;
                try {
                    client = std::make_unique<RangeClient>(server->port(), rangeSize);
                } catch (const std::runtime_error&) {
                }
                connected.arrive_and_wait();
                for (int request = 0; request < kRequestsPerClient; ++request) {
                    random = random * 6364136223846793005ull + 1442695040888963407ull;
                    const std::uint64_t offset = (random >> 11) % (kFileSize - rangeSize);
                    try {
                        // A client with no connection, after a failed connect or a failed fetch,
                        // opens a new one before asking.
                        if (!client)
                            client = std::make_unique<RangeClient>(server->port(), rangeSize);
                        bytes += client->fetch(offset, rangeSize);
                        ++answered;
                    } catch (const std::runtime_error&) {
                        ++failed;
                        // Closes the connection, since its state after an error is unknown.
                        client.reset();
                    }
                }
            });
        for (auto& client : clients)
            client.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.load()));
    state.SetItemsProcessed(static_cast<std::int64_t>(answered.load()));
    // With 3 iterations that is 3 × 200 × 100 = 60,000 requests.
    state.counters["requests"] = static_cast<double>(answered + failed);
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["peak_rss_MiB"] = server->peakResidentMiB();
    // Any unanswered request fails the figure, so the table shows the pair as not measured.
    if (failed > 0) {
        const auto message = std::to_string(failed.load()) + " of " + std::to_string(answered + failed) +
                             " requests were not answered";
        state.SkipWithError(message.c_str());
    }
}

ServerProcess* ours() { return Servers::shared().ours(); }
ServerProcess* nginx() { return Servers::shared().nginx(); }

// The servers start on the first call to ours() or nginx(), inside a benchmark.
void wholeFileOurs(benchmark::State& state) { fetchRanges(state, ours(), 0, Offsets::Sequential); }
void wholeFileNginx(benchmark::State& state) { fetchRanges(state, nginx(), 0, Offsets::Sequential); }
void ranges16MiBOurs(benchmark::State& state) { fetchRanges(state, ours(), 16u << 20, Offsets::Sequential); }
void ranges16MiBNginx(benchmark::State& state) { fetchRanges(state, nginx(), 16u << 20, Offsets::Sequential); }
// 64 KiB ranges go to scattered offsets; 16 MiB ranges go to sequential ones.
void ranges64KiBOurs(benchmark::State& state) { fetchRanges(state, ours(), 64u << 10, Offsets::Scattered); }
void ranges64KiBNginx(benchmark::State& state) { fetchRanges(state, nginx(), 64u << 10, Offsets::Scattered); }
void manyClients64KiBOurs(benchmark::State& state) { fetchRangesFromManyClients(state, ours()); }
void manyClients64KiBNginx(benchmark::State& state) { fetchRangesFromManyClients(state, nginx()); }

} // namespace

// Four iterations move 8 GiB per server.
BENCHMARK(wholeFileNginx)->Name("LoopbackServer/wholeFile2GiB/nginx")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(wholeFileOurs)->Name("LoopbackServer/wholeFile2GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(ranges16MiBNginx)->Name("LoopbackServer/ranges16MiB/nginx")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ranges16MiBOurs)->Name("LoopbackServer/ranges16MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ranges64KiBNginx)->Name("LoopbackServer/ranges64KiB/nginx")->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(ranges64KiBOurs)->Name("LoopbackServer/ranges64KiB")->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
// Three rounds of 200 clients with 100 requests each.
BENCHMARK(manyClients64KiBNginx)
    ->Name("LoopbackServer/manyClients64KiB/nginx")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(manyClients64KiBOurs)
    ->Name("LoopbackServer/manyClients64KiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// At least 0.8 of nginx's throughput: at most 1.25 times its time.
QURO_BENCH_COMPARE(LoopbackWholeFile, "LoopbackServer/wholeFile2GiB", "LoopbackServer/wholeFile2GiB/nginx", 1.25);
QURO_BENCH_COMPARE(LoopbackRanges16MiB, "LoopbackServer/ranges16MiB", "LoopbackServer/ranges16MiB/nginx", 1.25);
QURO_BENCH_COMPARE(LoopbackRanges64KiB, "LoopbackServer/ranges64KiB", "LoopbackServer/ranges64KiB/nginx", 1.25);
QURO_BENCH_COMPARE(LoopbackManyClients64KiB, "LoopbackServer/manyClients64KiB",
                   "LoopbackServer/manyClients64KiB/nginx", 1.25);
