// Camera upload to a loopback server: 1,000 small photos, and one 1 GiB video, through the whole
// pass (history request, then one POST per file on the upload manager's sessions: the photos, more
// than five, in the background session from staged copies, the video in the default session as the
// file itself), against the curl command line POSTing the same files to the same server in the same
// run (one process, files streamed with --upload-file, up to 50 transfers at once as our session
// runs them side by side). The "uploadOnly" rows send the camera files straight through the upload
// manager, without the pass's history request and staging, to tell the two costs apart.
//
// Everything lies on tmpfs. The server is a small sink in this process: it reads each body and
// throws it away, so that neither side pays for a server that keeps what it receives.
#include "Bounded.h"
#include "Comparisons.h"
#include "connection/AppSettings.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "sync/CameraRollUpload.h"
#include "sync/UploadManager.h"
#include "support/LoopbackListener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quro;

constexpr int kPhotoCount = 1000;
constexpr std::size_t kPhotoSize = 100 * 1024;
constexpr std::uint64_t kVideoSize = 1ull << 30;

/// Answers every request on loopback: a GET with an empty camera-upload history, anything else
/// with 204 once its body has been read. Counts the bodies it has read whole.
class SinkServer {
public:
    SinkServer() : listener_(1024) { acceptor_ = std::thread([this] { acceptLoop(); }); }
    ~SinkServer() {
        listener_.shutdown();
        acceptor_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::size_t uploads() const { return uploads_.load(); }
    void reset() { uploads_ = 0; }

private:
    void acceptLoop() {
        for (;;) {
            const int connection = listener_.accept();
            if (connection < 0)
                return;
            std::thread([this, connection] { serve(connection); }).detach();
        }
    }

    void serve(int connection) {
        std::string buffer;
        std::vector<char> chunk(256 * 1024);
        for (;;) {
            std::size_t headerEnd;
            while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                const auto count = ::read(connection, chunk.data(), chunk.size());
                if (count <= 0) {
                    ::close(connection);
                    return;
                }
                buffer.append(chunk.data(), static_cast<std::size_t>(count));
            }
            const std::string head = buffer.substr(0, headerEnd);
            buffer.erase(0, headerEnd + 4);
            std::uint64_t length = 0;
            for (const char* name : {"Content-Length:", "content-length:"})
                if (auto at = head.find(name); at != std::string::npos)
                    length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
            std::uint64_t left = length;
            const auto buffered = std::min<std::uint64_t>(left, buffer.size());
            buffer.erase(0, buffered);
            left -= buffered;
            while (left > 0) {
                const auto count = ::read(connection, chunk.data(), std::min<std::uint64_t>(chunk.size(), left));
                if (count <= 0) {
                    ::close(connection);
                    return;
                }
                left -= static_cast<std::uint64_t>(count);
            }
            std::string reply;
            if (head.starts_with("GET ")) {
                const std::string body = R"({"DeviceId":"bench","FilesUploaded":[]})";
                reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
            } else {
                reply = "HTTP/1.1 204 No Content\r\n\r\n";
                ++uploads_;
            }
            if (::write(connection, reply.data(), reply.size()) < 0) {
                ::close(connection);
                return;
            }
        }
    }

    quro::testing::LoopbackListener listener_;
    std::thread acceptor_;
    std::atomic<std::size_t> uploads_{0};
};

/// The camera roll (two libraries: the photos, the video), the data root and the server, made
/// once for all rows.
class UploadSetup {
public:
    static UploadSetup& shared() {
        static UploadSetup setup;
        return setup;
    }

    SinkServer server;
    fs::path folder;
    fs::path photos;
    fs::path video;

private:
    UploadSetup() {
        std::string pattern = "/dev/shm/quro-upload-bench-XXXXXX";
        if (!fs::is_directory("/dev/shm"))
            pattern = (fs::temp_directory_path() / "quro-upload-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        photos = folder / "photos";
        video = folder / "video";
        std::string bytes(kPhotoSize, '\0');
        for (int i = 0; i < kPhotoCount; ++i) {
            for (std::size_t j = 0; j < bytes.size(); j += 64)
                bytes[j] = static_cast<char>(i + j);
            const auto album = photos / ("Album" + std::to_string(i % 10));
            fs::create_directories(album);
            std::ofstream(album / ("IMG_" + std::to_string(i) + ".JPG"), std::ios::binary) << bytes;
        }
        fs::create_directories(video / "Movies");
        std::ofstream out(video / "Movies" / "clip.mp4", std::ios::binary);
        std::string block(1 << 20, '\x11');
        for (std::uint64_t written = 0; written < kVideoSize; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        // Taken an hour ago, as a camera roll's files are: the pass sends a file only once it has
        // stopped changing, and one just written would wait out the settle time first.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
        platform::DataRoot::set(folder / "data");
        AppSettings settings;
        settings.setValue("cameraUploadServers", "s1");
        settings.setValue("cameraUploadAllFolders", "true");
    }
    ~UploadSetup() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    return files;
}

void reportBytes(benchmark::State& state, const fs::path& library) {
    std::uint64_t bytes = 0;
    for (const auto& file : filesBelow(library))
        bytes += fs::file_size(file);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(filesBelow(library).size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

std::shared_ptr<ApiClient> benchClient(const SinkServer& server) {
    ServerInfo info;
    info.Id = "s1";
    info.Name = "Bench";
    auto client = std::make_shared<ApiClient>(info, DeviceInfo("bench", "Bench", "1", "Quro"));
    client->setAccessToken("token");
    client->setServerAddress(server.baseUrl());
    return client;
}

/// The whole pass, or (`uploadOnly`) the upload manager alone on the camera files.
void ourUpload(benchmark::State& state, const fs::path& library, bool uploadOnly) {
    auto& setup = UploadSetup::shared();
    auto client = benchClient(setup.server);
    auto manager = UploadManager::make({}, platform::DataRoot::caches() / "CameraUpload");
    auto upload = CameraRollUpload::make(
        {[client](const std::string&) { return client; }, [] { return true; }, manager, library, DeviceInfo("bench", "Bench", "1", "Quro")});
    const auto files = upload->cameraRoll().assets(std::nullopt);
    if (files.size() != filesBelow(library).size()) {
        const auto message = "the camera roll listed " + std::to_string(files.size()) + " of the library's " +
                             std::to_string(filesBelow(library).size()) + " files";
        state.SkipWithError(message.c_str());
        return;
    }
    for (auto _ : state) {
        setup.server.reset();
        if (uploadOnly) {
            for (const auto& file : files)
                manager->upload("s1", file, *file.phAssetResource,
                                *CameraRollUpload::uploadUrl(setup.server.baseUrl(), "bench", file, "token"), true);
        } else {
            upload->uploadToServers(files);
        }
        const bool done = platform::MainQueue::runUntil(
            [&] { return setup.server.uploads() >= files.size() && manager->activeCount() == 0; }, bench::kTransferBound);
        if (!done) {
            const auto message =
                bench::waitedFor(bench::kTransferBound, "the uploads to finish: " + std::to_string(setup.server.uploads()) +
                                                            " of " + std::to_string(files.size()) + " arrived");
            state.SkipWithError(message.c_str());
            return;
        }
        upload->waitForLoops();
    }
    reportBytes(state, library);
    state.SetLabel(uploadOnly ? "upload manager, files as they are" : "camera-upload pass: history, staging where kept, upload");
}

void curlUpload(benchmark::State& state, const fs::path& library) {
    auto& setup = UploadSetup::shared();
    const auto files = filesBelow(library);
    const auto config = setup.folder / "curl.config";
    {
        std::ofstream out(config);
        int index = 0;
        for (const auto& file : files) {
            out << "url = \"" << setup.server.baseUrl() << "/quro/Devices/CameraUploads?Id=" << index++ << "\"\n"
                << "upload-file = \"" << file.string() << "\"\nrequest = \"POST\"\noutput = \"/dev/null\"\n"
                << "header = \"Content-Type: image/jpeg\"\nheader = \"Expect:\"\n";
        }
    }
    for (auto _ : state) {
        setup.server.reset();
        // Each upload within the bound.
        std::vector<std::string> arguments{"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                                           "--parallel", "--parallel-max", "50",
                                           "--max-time", std::to_string(bench::kTransferBound.count()),
                                           "--config", config.string()};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl is not on the PATH");
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || setup.server.uploads() != files.size()) {
            const auto message = "curl failed, or did not end within " +
                                 std::to_string(bench::kTransferBound.count()) + " s";
            state.SkipWithError(message.c_str());
            return;
        }
    }
    reportBytes(state, library);
    state.SetLabel("curl --parallel --upload-file, one process");
}

void photosPass(benchmark::State& state) { ourUpload(state, UploadSetup::shared().photos, false); }
void photosUploadOnly(benchmark::State& state) { ourUpload(state, UploadSetup::shared().photos, true); }
void photosCurl(benchmark::State& state) { curlUpload(state, UploadSetup::shared().photos); }
void videoPass(benchmark::State& state) { ourUpload(state, UploadSetup::shared().video, false); }
void videoUploadOnly(benchmark::State& state) { ourUpload(state, UploadSetup::shared().video, true); }
void videoCurl(benchmark::State& state) { curlUpload(state, UploadSetup::shared().video); }

} // namespace

BENCHMARK(photosCurl)->Name("CameraUpload1000Photos/curl")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(photosPass)->Name("CameraUpload1000Photos/pass")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(photosUploadOnly)->Name("CameraUpload1000Photos/uploadOnly")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(videoCurl)->Name("CameraUpload1GiBVideo/curl")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(videoPass)->Name("CameraUpload1GiBVideo/pass")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(videoUploadOnly)->Name("CameraUpload1GiBVideo/uploadOnly")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

QURO_BENCH_COMPARE(CameraUploadPhotos, "CameraUpload1000Photos/pass", "CameraUpload1000Photos/curl", 1.2);
QURO_BENCH_COMPARE(CameraUploadPhotosOnly, "CameraUpload1000Photos/uploadOnly", "CameraUpload1000Photos/curl");
QURO_BENCH_COMPARE(CameraUploadVideo, "CameraUpload1GiBVideo/pass", "CameraUpload1GiBVideo/curl", 1.2);
QURO_BENCH_COMPARE(CameraUploadVideoOnly, "CameraUpload1GiBVideo/uploadOnly", "CameraUpload1GiBVideo/curl");
