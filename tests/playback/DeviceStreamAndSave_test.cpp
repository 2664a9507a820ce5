/*
 * Records a network stream that an mpv engine is playing, then checks what the recorder hands
 * over. A fake server serves a generated WAV tone; an Engine loads it paused with its cache on;
 * and DeviceStreamAndSave is built on that engine's handle, using dependencies from
 * RecorderFixture. A test starts a record, stops it once the recorder reports that it is
 * recording, and waits on KeepingLibrary, which receives the finished file and moves it into its
 * own folder. The file is then measured with libavformat and played to its end in a second engine;
 * other tests cover the start gates, the size and duration check, and the codec-to-extension
 * table.
 */
#include "playback/DeviceStreamAndSave.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/TestAudio.h"
#include "support/TestDataRoot.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>
#include <mpv/client.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace quro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::DataRoot;

/// Takes what the recorder hands over and keeps a copy of it.
class KeepingLibrary : public StreamRecordLibrary {
public:
    // Folder that receives the kept files; it is created on the first hand-over.
    explicit KeepingLibrary(fs::path folder) : folder_(std::move(folder)) {}

    // Moves the finished file into the folder, removes the file's former parent folder, and
    // records the three strings in the order title, item id, server id. The lock and the notify
    // pair with waitForFile.
    void saveStreamRecord(const fs::path& file, const std::string& title, const std::string& itemId,
                          const std::string& serverId) override {
        std::lock_guard lock(mutex_);
        fs::create_directories(folder_);
        kept = folder_ / file.filename();
        fs::rename(file, *kept);
        fs::remove(file.parent_path());
        handed = {title, itemId, serverId};
        done_.notify_all();
    }

    // Waits until a file has been kept; returns false when the limit passes first.
    bool waitForFile(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return kept.has_value(); });
    }

    // Set once a file arrives; tests read it only after waitForFile has returned true.
    std::optional<fs::path> kept;
    std::vector<std::string> handed;

private:
    fs::path folder_;
    std::mutex mutex_;
    std::condition_variable done_;
};

/// An engine without picture or sound output, playing one address with its cache on, as a
/// network stream plays.
class Engine {
public:
    // The options keep the engine free of user config, scripts, ytdl, and any picture or sound
    // output. The cache keeps the stream in memory the way a network stream would be held, and
    // pause keeps playback from advancing.
    explicit Engine(const std::string& address = {}) : mpv_(mpv_create()) {
        mpv_set_option_string(mpv_, "config", "no");
        mpv_set_option_string(mpv_, "load-scripts", "no");
        mpv_set_option_string(mpv_, "ytdl", "no");
        mpv_set_option_string(mpv_, "vo", "null");
        mpv_set_option_string(mpv_, "ao", "null");
        mpv_set_option_string(mpv_, "cache", "yes");
        mpv_set_option_string(mpv_, "pause", "yes");
        mpv_initialize(mpv_);
        // With no address the engine loads nothing; the gates test uses this as an engine with no
        // stream to record.
        if (address.empty())
            return;
        const char* load[] = {"loadfile", address.c_str(), nullptr};
        mpv_command(mpv_, load);
        // Waits up to 20 s for the file-loaded event. Each wait returns after at most half a
        // second, so the deadline is rechecked regularly; on timeout loaded() stays false, and the
        // tests assert on it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const mpv_event* event = mpv_wait_event(mpv_, 0.5);
            if (event->event_id == MPV_EVENT_FILE_LOADED) {
                loaded_ = true;
                break;
            }
        }
    }
    ~Engine() { mpv_terminate_destroy(mpv_); }

    mpv_handle* handle() const { return mpv_; }
    bool loaded() const { return loaded_; }

private:
    mpv_handle* mpv_;
    bool loaded_ = false;
};

// Each fixture has its own data root, server and log capture. The default clip is 4 s long, which
// is the duration the first test expects.
struct RecorderFixture {
    testing::TestDataRoot root;
    testing::FakeQuroServer server;
    platform::ScopedLogCapture logs;
    std::shared_ptr<KeepingLibrary> library = std::make_shared<KeepingLibrary>(root.path() / "library");
    std::string clip;

    explicit RecorderFixture(double seconds = 4) {
        const auto file = root.path() / "tone.wav";
        testing::writeWav(file, seconds);
        clip = testing::fileBytes(file);
        server.route("GET", "/Audio/tone.wav", testing::FakeReply(200, clip).withContentType("application/octet-stream"));
    }

    std::string address() const { return server.baseUrl() + "/Audio/tone.wav"; }

    // Defaults under which every gate passes: only server1 has saving turned on, no earlier
    // download exists for any item, and 90 of 100 units are free.
    DeviceStreamAndSave::Dependencies dependencies() {
        DeviceStreamAndSave::Dependencies dependencies;
        dependencies.library = library;
        dependencies.saveStreamServers = [] { return std::vector<std::string>{"server1"}; };
        dependencies.itemStatus = [](const std::string&, const std::string&) { return std::optional<SyncJobStatus>(); };
        // The machine's own disk may be nearly full; only the free-space cases ask about it.
        dependencies.freeSpace = [](const fs::path&) { return std::optional(DeviceStreamAndSave::FreeSpace{90, 100}); };
        return dependencies;
    }

    // Matches whole lines, and only those logged under the StreamRecord category.
    bool contains(const std::string& line) {
        for (const auto& message : logs.sink().messages("StreamRecord"))
            if (message == line)
                return true;
        return false;
    }
};

/// What the player does at the end of the stream: it ends the dump.
void stopAtEndOfStream(DeviceStreamAndSave& recorder) {
    // Polls every 10 ms, for up to 20 s, until the recorder reports that recording began. If it
    // never does, the stop below still runs and the later wait for the file fails.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recorder.isRecording() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The whole stream is in the engine's cache: the dump has it all at once.
    std::this_thread::sleep_for(500ms);
    recorder.stopStreamRecord();
}

// Opens the file with libavformat and reads its stream info; the duration is in AV_TIME_BASE
// units, so dividing by that gives seconds. Returns nullopt when the file will not open or has no
// known duration.
std::optional<double> durationSeconds(const fs::path& file) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<double> seconds;
    if (avformat_find_stream_info(context, nullptr) >= 0 && context->duration != AV_NOPTS_VALUE)
        seconds = double(context->duration) / AV_TIME_BASE;
    avformat_close_input(&context);
    return seconds;
}

/// Plays `file` to its end in a new engine; true when it ended at the end of the file.
bool playsToTheEnd(const fs::path& file) {
    // Speed 8 plays the 4 s tone in about half a second of wall time.
    mpv_handle* mpv = mpv_create();
    mpv_set_option_string(mpv, "config", "no");
    mpv_set_option_string(mpv, "load-scripts", "no");
    mpv_set_option_string(mpv, "ao", "null");
    mpv_set_option_string(mpv, "vo", "null");
    mpv_set_option_string(mpv, "speed", "8");
    mpv_initialize(mpv);
    const char* load[] = {"loadfile", file.c_str(), nullptr};
    mpv_command(mpv, load);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Only an end-of-file event whose reason is EOF counts. Any other end reason stops the loop
    // with false, and so does the 20 s deadline.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        const mpv_event* event = mpv_wait_event(mpv, 0.5);
        if (event->event_id == MPV_EVENT_END_FILE) {
            const auto* end = static_cast<const mpv_event_end_file*>(event->data);
            ended = end->reason == MPV_END_FILE_REASON_EOF;
            break;
        }
    }
    mpv_terminate_destroy(mpv);
    return ended;
}

// End to end: a 4 s tone is streamed, recorded and handed to the library, then measured and played
// again.
TEST(DeviceStreamAndSave, SavesTheStreamedFileWhichPlaysAndHasItsDuration) {
    RecorderFixture fixture;
    Engine engine(fixture.address());
    ASSERT_TRUE(engine.loaded());
    DeviceStreamAndSave recorder(engine.handle(), fixture.dependencies());
    recorder.startStreamRecord("A Tone", "local:item/1", "server1");
    stopAtEndOfStream(recorder);
    ASSERT_TRUE(fixture.library->waitForFile(30s)) << "the dump ends at the end of the stream";
    // Lets the recorder finish its own work before the assertions run and before the engine is
    // destroyed.
    recorder.waitUntilIdle();

    EXPECT_EQ(fixture.library->handed, (std::vector<std::string>{"A Tone", "local:item/1", "server1"}));
    const auto file = *fixture.library->kept;
    // The colon and the slash in the item id come out as underscores, and the extension follows
    // the chosen format.
    EXPECT_EQ(file.filename(), "local_item_1.wav") << "the item id cannot name a path";
    const auto duration = durationSeconds(file);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 4.0, 0.1);
    EXPECT_TRUE(playsToTheEnd(file));
    // The expected log shows the order of the format choice: there is no preferred format for
    // pcm_s16le, so the file-format property is tried, and it yields wav.
    for (const char* line : {"Starting stream record...",
                             "No preferred output format found for audio codec pcm_s16le. Trying file-format property...",
                             "Using output format wav"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(fixture.contains(line));
    }
    EXPECT_FALSE(recorder.isRecording());
}

// Each gate is run with one dependency or argument changed from the passing defaults, and must log
// its own line.
TEST(DeviceStreamAndSave, EachGateStopsTheRecordingWithItsLine) {
    RecorderFixture fixture;
    Engine engine(fixture.address());
    ASSERT_TRUE(engine.loaded());
    // An engine with nothing loaded, so the recorder cannot find an output format.
    Engine empty;
    const auto otherFileSystem = fs::path("/dev/shm");
    // The other-file-system case runs only when /dev/shm exists and has a different device number
    // from the data root.
    struct stat shm {}, data {};
    const bool haveOtherFileSystem = ::stat(otherFileSystem.c_str(), &shm) == 0 &&
                                     ::stat(fixture.root.path().c_str(), &data) == 0 && shm.st_dev != data.st_dev;

    // The rows: server2 is not among saveStreamServers; a Queued status blocks the record; 10 of
    // 100 free, exactly a tenth, already fails, and so does unknown free space; the empty engine
    // fails at the format; a folder under /proc cannot be made. Lines are compared exactly,
    // including a leading space.
    const struct Case {
        const char* name;
        std::function<void(DeviceStreamAndSave::Dependencies&)> change;
        mpv_handle* engine;
        std::string serverId;
        std::string line;
    } cases[] = {
        {"server not enabled", nullptr, engine.handle(), "server2", "Save stream not enabled for this server"},
        {"already downloaded",
         [](auto& d) {
             d.itemStatus = [](const std::string& itemId, const std::string&) {
                 return itemId == "item1" ? std::optional(SyncJobStatus::Queued) : std::nullopt;
             };
         },
         engine.handle(), "server1", "Download already exists."},
        {"a tenth free or less",
         [](auto& d) { d.freeSpace = [](const fs::path&) { return std::optional(DeviceStreamAndSave::FreeSpace{10, 100}); }; },
         engine.handle(), "server1", "Not enough free space"},
        {"free space unknown", [](auto& d) { d.freeSpace = [](const fs::path&) { return std::optional<DeviceStreamAndSave::FreeSpace>(); }; },
         engine.handle(), "server1", "Not enough free space"},
        {"no format", nullptr, empty.handle(), "server1", " Unrecognized output format. Aborting stream record."},
        {"temporary folder cannot be made", [](auto& d) { d.temporary = fs::path("/proc/no-such-folder"); },
         engine.handle(), "server1", "Failed to get temporary directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.logs.sink().clear();
        auto dependencies = fixture.dependencies();
        if (c.change)
            c.change(dependencies);
        DeviceStreamAndSave recorder(c.engine, dependencies);
        recorder.startStreamRecord("A Tone", "local:item1", c.serverId);
        recorder.waitUntilIdle();
        EXPECT_TRUE(fixture.contains(c.line)) << ::testing::PrintToString(fixture.logs.sink().messages("StreamRecord"));
        // Only the temporary-folder row gets as far as choosing wav; every other gate must stop
        // before a format is logged.
        EXPECT_FALSE(fixture.contains("Using output format wav") && c.line != "Failed to get temporary directory");
    }
    if (haveOtherFileSystem) {
        SCOPED_TRACE("temporary folder on another file system");
        fixture.logs.sink().clear();
        auto dependencies = fixture.dependencies();
        // A temporary folder on another device is expected to be refused with the same line as a
        // folder that cannot be made.
        dependencies.temporary = otherFileSystem;
        DeviceStreamAndSave recorder(engine.handle(), dependencies);
        recorder.startStreamRecord("A Tone", "item1", "server1");
        recorder.waitUntilIdle();
        EXPECT_TRUE(fixture.contains("Failed to get temporary directory"));
    }
    {
        SCOPED_TRACE("a failed earlier download records again");
        fixture.logs.sink().clear();
        auto dependencies = fixture.dependencies();
        // A Failed earlier download does not block a new one: the record runs and a file reaches
        // the library.
        dependencies.itemStatus = [](const std::string&, const std::string&) { return std::optional(SyncJobStatus::Failed); };
        DeviceStreamAndSave recorder(engine.handle(), dependencies);
        recorder.startStreamRecord("A Tone", "item1", "server1");
        stopAtEndOfStream(recorder);
        EXPECT_TRUE(fixture.library->waitForFile(30s));
    }
    EXPECT_FALSE(fixture.library->handed.empty());
}

// A duration within 5 s of the estimate passes: 10 s recorded against 15 expected passes, but
// against 16 it fails. With a duration of 0 the size decides: the 1000-byte file passes against
// 1052, since nine tenths of 1052 is 946.8, and fails against 1250, which needs 1125.
TEST(DeviceStreamAndSave, TheCheckAllowsFiveSecondsShortOrATenthOfTheSizeShort) {
    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    const auto clip = root.path() / "clip.wav";
    testing::writeWav(clip, 10);
    const auto clipSize = static_cast<std::int64_t>(fs::file_size(clip));
    const auto text = root.path() / "bytes.bin";
    // 1000 bytes of plain text, which cannot be read as media.
    std::ofstream(text) << std::string(1000, 'x');
    const auto emptyFile = root.path() / "empty.bin";
    std::ofstream{emptyFile};
    const struct {
        const char* name;
        fs::path file;
        std::int64_t size;
        std::int64_t duration;
        bool passes;
        std::string line;
    } cases[] = {
        {"as long as expected", clip, clipSize, 10, true, ""},
        {"5 s short", clip, clipSize, 15, true, ""},
        {"6 s short", clip, clipSize, 16, false, "Recorded file duration: '10', Expected (estimate): '16'."},
        {"unknown duration, 95 percent of the size", text, 1052, 0, true,
         "Failed to determine if recorded stream has correct duration."},
        {"unknown duration, 80 percent of the size", text, 1250, 0, false,
         "Recorded file size: '1000', Expected (estimate): '1250'."},
        {"unreadable as media", text, 900, 10, true, "Failed to determine if recorded stream has correct duration."},
        {"empty", emptyFile, 0, 0, false, ""},
        {"missing", root.path() / "gone.wav", 10, 10, false, "Failed to get attributes of stream file. Aborting..."},
    };
    // When a duration is expected but the file cannot be read as media, the check logs that it
    // could not decide and passes. An empty file fails with no line checked, and a missing file
    // fails because its attributes cannot be read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        EXPECT_EQ(DeviceStreamAndSave::checkRecordedFile(c.file, c.size, c.duration), c.passes);
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.sink().contains(c.line)) << ::testing::PrintToString(logs.sink().messages());
        }
    }
}

// preferredFormats maps engine codec names to file extensions; the test samples six entries and
// pins the total at 13.
TEST(DeviceStreamAndSave, ExtensionsOfTheEngineCodecs) {
    const std::pair<const char*, const char*> cases[] = {{"vorbis", "ogg"}, {"mp4", "m4a"},  {"alac", "m4a"},
                                                         {"lpcm", "raw"},   {"wmapro", "wma"}, {"amrnb", "amr"}};
    for (const auto& [codec, extension] : cases) {
        SCOPED_TRACE(codec);
        EXPECT_EQ(DeviceStreamAndSave::preferredFormats().at(codec), extension);
    }
    EXPECT_EQ(DeviceStreamAndSave::preferredFormats().size(), 13u);
}

} // namespace
} // namespace quro
