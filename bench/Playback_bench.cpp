// From a play request to the first frame drawn. The figure: our native player asked to play a clip
// inside Documents, setting its engine up and drawing through its GL view packed into a shown
// window, until the view draws once after the file loaded. The baseline, in the same run: bare
// libmpv (no configuration, no scripts, null audio) with a render context on a GL area packed into
// a shown window of the same kind, loading the same clip, until its first render after the file
// loaded. Each iteration starts from a fresh engine and a fresh GL area; the window is shown before
// the clock starts.
// Then 30 s of a looped 1080p clip in a 960x540 window by each, in alternating rounds of 6 s: the
// figure is the process's CPU time while it plays (goal: at most 1.15x the baseline's), reported
// with the frames dropped, which must be no more than the baseline's (counter "dropped"), and the
// frames drawn.
// All of them need a display: without one they are skipped (scripts/bench gives them one).
#include "Comparisons.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "playback/MpvClientOGLView.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlayerEventDelegate.h"

#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quro::platform::MainQueue;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoDisplay = "no display (scripts/bench gives it one)";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kIterations = 20;

bool haveDisplay() {
    static const bool opened = gtk_init_check(nullptr, nullptr);
    return opened;
}

/// A YUV4MPEG2 clip (4:2:0, 25 frames a second) whose brightness changes every frame, so that no
/// frame can be skipped as a repeat.
void writeClip(const fs::path& path, int width, int height, int frames) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg\n";
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::string chroma(pixels / 2, static_cast<char>(128));
    for (int frame = 0; frame < frames; ++frame)
        out << "FRAME\n" << std::string(pixels, static_cast<char>(16 + frame * 4)) << chroma;
}

/// A data root of its own holding the clips: two seconds at kWidth x kHeight, and one second of
/// 1080p to play in a loop.
class ClipRoot {
public:
    ClipRoot() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("quro-bench-playback-" + std::to_string(random()));
        quro::platform::DataRoot::set(root_);
        fs::create_directories(quro::platform::DataRoot::documents());
        clip_ = quro::platform::DataRoot::documents() / "clip.y4m";
        writeClip(clip_, kWidth, kHeight, 50);
        clip1080_ = quro::platform::DataRoot::documents() / "clip1080.y4m";
        writeClip(clip1080_, 1920, 1080, 25);
    }
    ~ClipRoot() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ClipRoot(const ClipRoot&) = delete;
    ClipRoot& operator=(const ClipRoot&) = delete;

    const fs::path& clip() const { return clip_; }
    const fs::path& clip1080() const { return clip1080_; }

private:
    fs::path root_;
    fs::path clip_;
    fs::path clip1080_;
};

const ClipRoot& clips() {
    static const ClipRoot root;
    return root;
}

const fs::path& clip() {
    return clips().clip();
}

/// A shown top-level window with a box to pack the video into; destroyed with everything in it.
class ShownWindow {
public:
    explicit ShownWindow(int width = kWidth, int height = kHeight)
        : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show_all(window_);
        MainQueue::runUntil(
            [&] {
                GdkWindow* gdkWindow = gtk_widget_get_window(window_);
                return gdkWindow && gdk_window_is_viewable(gdkWindow);
            },
            5s);
        MainQueue::drain();
    }
    ~ShownWindow() {
        gtk_widget_destroy(window_);
        MainQueue::drain();
    }
    ShownWindow(const ShownWindow&) = delete;
    ShownWindow& operator=(const ShownWindow&) = delete;

    GtkBox* box() const { return GTK_BOX(box_); }

private:
    GtkWidget* window_;
    GtkWidget* box_;
};

/// Notes how many frames the view had drawn when the file loaded (on the player's queue).
class LoadWatch : public quro::PlayerEventDelegate {
public:
    void fileDidLoad() override {
        if (const auto* view = view_.load())
            framesAtLoad_ = static_cast<std::int64_t>(view->framesDrawn());
    }
    void setView(const quro::MpvClientOGLView* view) { view_ = view; }
    /// True once the view drew a frame after the file loaded.
    bool drawnSinceLoad() const {
        const auto* view = view_.load();
        const std::int64_t atLoad = framesAtLoad_;
        return view && atLoad >= 0 && static_cast<std::int64_t>(view->framesDrawn()) > atLoad;
    }

private:
    std::atomic<const quro::MpvClientOGLView*> view_{nullptr};
    std::atomic<std::int64_t> framesAtLoad_{-1};
};

/// One play request in a fresh window, timed to the first frame drawn after the load; none when
/// nothing was drawn within 30 s.
std::optional<double> playerFirstFrameOnce(const fs::path& file) {
    ShownWindow window;
    std::shared_ptr<quro::MpvClientOGLView> view;
    auto watch = std::make_shared<LoadWatch>();
    quro::NativeMpvPlayer::Dependencies dependencies;
    dependencies.engineOptions.audioOutput = "null";
    dependencies.engineOptions.screenSize = quro::ScreenSize{kWidth, kHeight};
    dependencies.surfaceFactory = [&] {
        view = quro::MpvClientOGLView::create();
        gtk_box_pack_start(window.box(), view->widget(), TRUE, TRUE, 0);
        watch->setView(view.get());
        return std::shared_ptr<quro::MpvVideoSurface>(view);
    };
    auto player = quro::NativeMpvPlayer::create(dependencies);
    player->addDelegate(watch);

    const auto start = Clock::now();
    player->playVideo(file.string(), true, "clip", std::nullopt, std::nullopt, false, 0, 0, -1, -1, std::nullopt);
    const bool drawn = MainQueue::runUntil([&] { return watch->drawnSinceLoad(); }, 30s);
    const std::chrono::duration<double> elapsed = Clock::now() - start;

    player->destroyPlayer();
    MainQueue::runUntil([&] { return !player->isInitialized(); }, 10s);
    MainQueue::drain();
    return drawn ? std::optional(elapsed.count()) : std::nullopt;
}

void playerFirstFrame(benchmark::State& state) {
    if (!haveDisplay()) {
        state.SkipWithError(kNoDisplay);
        return;
    }
    const fs::path& file = clip();
    // Untimed: the first load pays for the libraries' and the clip's first reads.
    playerFirstFrameOnce(file);
    for (auto _ : state) {
        const auto seconds = playerFirstFrameOnce(file);
        if (!seconds) {
            state.SkipWithError("the player drew no frame within 30 s");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

/// libmpv with nothing around it: the options below, a render context on a GL area, "loadfile".
class BareMpv {
public:
    explicit BareMpv(GtkBox* box) : area_(gtk_gl_area_new()) {
        gtk_gl_area_set_auto_render(GTK_GL_AREA(area_), FALSE);
        gtk_gl_area_set_has_alpha(GTK_GL_AREA(area_), FALSE);
        gtk_widget_set_hexpand(area_, TRUE);
        gtk_widget_set_vexpand(area_, TRUE);
        g_signal_connect(area_, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer data) -> gboolean {
                             static_cast<BareMpv*>(data)->render();
                             return TRUE;
                         }),
                         this);
        gtk_box_pack_start(box, area_, TRUE, TRUE, 0);
        gtk_widget_show(area_);
        gtk_widget_realize(area_);

        mpv_ = mpv_create();
        for (const auto& [name, value] : {std::pair{"vo", "libmpv"}, {"ao", "null"}, {"config", "no"},
                                          {"load-scripts", "no"}, {"ytdl", "no"}})
            mpv_set_option_string(mpv_, name, value);
        mpv_initialize(mpv_);

        gtk_gl_area_make_current(GTK_GL_AREA(area_));
        mpv_opengl_init_params init{procAddress, nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&gl_, mpv_, params) < 0)
            gl_ = nullptr;
        else
            mpv_render_context_set_update_callback(gl_, &BareMpv::onUpdate, area_);
    }

    ~BareMpv() {
        if (gl_) {
            mpv_render_context_set_update_callback(gl_, nullptr, nullptr);
            gtk_gl_area_make_current(GTK_GL_AREA(area_));
            mpv_render_context_free(gl_);
        }
        mpv_terminate_destroy(mpv_);
        // Redraw requests still queued name the area, which lives until the window goes.
        MainQueue::drain();
        g_signal_handlers_disconnect_by_data(area_, this);
    }
    BareMpv(const BareMpv&) = delete;
    BareMpv& operator=(const BareMpv&) = delete;

    bool hasRenderContext() const { return gl_ != nullptr; }

    mpv_handle* handle() const { return mpv_; }

    void load(const fs::path& file) {
        const std::string path = file.string();
        const char* command[] = {"loadfile", path.c_str(), nullptr};
        mpv_command(mpv_, command);
    }

    /// Main thread: reads the engine's waiting events.
    void readEvents() {
        for (mpv_event* event = mpv_wait_event(mpv_, 0); event->event_id != MPV_EVENT_NONE;
             event = mpv_wait_event(mpv_, 0))
            if (event->event_id == MPV_EVENT_FILE_LOADED)
                loaded_ = true;
    }

    bool renderedSinceLoad() const { return rendersSinceLoad_ > 0; }
    std::uint64_t renders() const { return renders_; }

private:
    static void* procAddress(void*, const char* name) {
        if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
            return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
        return nullptr;
    }

    static void onUpdate(void* area) {
        MainQueue::async([area] { gtk_gl_area_queue_render(GTK_GL_AREA(area)); });
    }

    void render() {
        if (!gl_)
            return;
        // The load is read here too, so that the first frame after it is not taken for an earlier one.
        readEvents();
        GLint framebuffer = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        const int scale = gtk_widget_get_scale_factor(area_);
        mpv_opengl_fbo target{framebuffer, gtk_widget_get_allocated_width(area_) * scale,
                              gtk_widget_get_allocated_height(area_) * scale, 0};
        int flipY = 1;
        int blockForTargetTime = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &target},
            {MPV_RENDER_PARAM_FLIP_Y, &flipY},
            {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(gl_, params);
        ++renders_;
        if (loaded_)
            ++rendersSinceLoad_;
    }

    GtkWidget* area_;
    mpv_handle* mpv_ = nullptr;
    mpv_render_context* gl_ = nullptr;
    bool loaded_ = false;
    std::uint64_t rendersSinceLoad_ = 0;
    std::uint64_t renders_ = 0;
};

/// One load by bare libmpv in a fresh window, timed to its first render after the load; none when
/// it made no render context or drew nothing within 30 s.
std::optional<double> bareFirstFrameOnce(const fs::path& file) {
    ShownWindow window;
    const auto start = Clock::now();
    BareMpv bare(window.box());
    if (!bare.hasRenderContext())
        return std::nullopt;
    bare.load(file);
    const bool drawn = MainQueue::runUntil(
        [&] {
            bare.readEvents();
            return bare.renderedSinceLoad();
        },
        30s);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return drawn ? std::optional(elapsed.count()) : std::nullopt;
}

void bareFirstFrame(benchmark::State& state) {
    if (!haveDisplay()) {
        state.SkipWithError(kNoDisplay);
        return;
    }
    const fs::path& file = clip();
    bareFirstFrameOnce(file);
    for (auto _ : state) {
        const auto seconds = bareFirstFrameOnce(file);
        if (!seconds) {
            state.SkipWithError("bare libmpv drew no frame within 30 s");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Playing 30 s of 1080p in a window: dropped frames and the process's CPU time ----

// The two contenders play in alternating rounds, so that whatever else the machine does at the time
// weighs on both alike; each one's figures are the sums over its rounds.
constexpr int kPlayRounds = 5;
constexpr auto kRoundTime = 6s;
constexpr int kPlayWidth = 960;
constexpr int kPlayHeight = 540;
// What the page sends with a file of a known length: without it the player takes the file for a
// live stream and reads it ahead as one.
constexpr const char* kClip1080Source =
    R"({"Id":"clip1080","Protocol":"File","RunTimeTicks":10000000,)"
    R"("MediaStreams":[{"Type":"Video","Index":0,"Codec":"rawvideo","Width":1920,"Height":1080}]})";

/// User and system time of the whole process (the engine's threads included), in seconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Frames the engine dropped so far, at the output and in the decoder.
std::int64_t droppedFrames(mpv_handle* mpv) {
    std::int64_t total = 0;
    for (const char* name : {"frame-drop-count", "decoder-frame-drop-count"}) {
        std::int64_t count = 0;
        if (mpv && mpv_get_property(mpv, name, MPV_FORMAT_INT64, &count) >= 0)
            total += count;
    }
    return total;
}

struct PlayMeasure {
    double cpuSeconds = 0;
    std::int64_t dropped = 0;
    std::uint64_t framesDrawn = 0;

    PlayMeasure& operator+=(const PlayMeasure& other) {
        cpuSeconds += other.cpuSeconds;
        dropped += other.dropped;
        framesDrawn += other.framesDrawn;
        return *this;
    }
};

/// Watches the playing engine for one round once the first frame is drawn. The drop counters are
/// sampled four times a second and their rises added up, since the engine may reset them when the
/// file starts over.
template <typename FramesDrawn>
PlayMeasure measurePlaying(mpv_handle* mpv, FramesDrawn framesDrawn) {
    const double cpuStart = cpuSeconds();
    const std::uint64_t framesStart = framesDrawn();
    std::int64_t lastDropped = droppedFrames(mpv);
    std::int64_t dropped = 0;
    auto nextSample = Clock::now();
    auto sample = [&] {
        const std::int64_t now = droppedFrames(mpv);
        dropped += now >= lastDropped ? now - lastDropped : now;
        lastDropped = now;
    };
    MainQueue::runUntil(
        [&] {
            if (Clock::now() >= nextSample) {
                sample();
                nextSample += 250ms;
            }
            return false;
        },
        kRoundTime);
    sample();
    return {cpuSeconds() - cpuStart, dropped, framesDrawn() - framesStart};
}

/// One round of our player looping the clip; none when it drew nothing within 30 s.
std::optional<PlayMeasure> playerRound(const fs::path& file) {
    ShownWindow window(kPlayWidth, kPlayHeight);
    std::shared_ptr<quro::MpvClientOGLView> view;
    auto watch = std::make_shared<LoadWatch>();
    quro::NativeMpvPlayer::Dependencies dependencies;
    dependencies.engineOptions.audioOutput = "null";
    dependencies.engineOptions.screenSize = quro::ScreenSize{kPlayWidth, kPlayHeight};
    dependencies.surfaceFactory = [&] {
        view = quro::MpvClientOGLView::create();
        gtk_box_pack_start(window.box(), view->widget(), TRUE, TRUE, 0);
        watch->setView(view.get());
        return std::shared_ptr<quro::MpvVideoSurface>(view);
    };
    auto player = quro::NativeMpvPlayer::create(dependencies);
    player->addDelegate(watch);
    player->playVideo(file.string(), true, "clip1080", std::nullopt, std::string(kClip1080Source), false, 0, 0, -1,
                      -1, std::nullopt);
    player->setProperty("loop-file", "inf");
    const bool drawn = MainQueue::runUntil([&] { return watch->drawnSinceLoad(); }, 30s);
    PlayMeasure measure;
    if (drawn)
        measure = measurePlaying(player->mpv(), [&] { return view->framesDrawn(); });
    player->destroyPlayer();
    MainQueue::runUntil([&] { return !player->isInitialized(); }, 10s);
    MainQueue::drain();
    return drawn ? std::optional(measure) : std::nullopt;
}

/// One round of bare libmpv looping the clip; none when it could not draw.
std::optional<PlayMeasure> bareRound(const fs::path& file) {
    ShownWindow window(kPlayWidth, kPlayHeight);
    BareMpv bare(window.box());
    if (!bare.hasRenderContext())
        return std::nullopt;
    mpv_set_property_string(bare.handle(), "loop-file", "inf");
    bare.load(file);
    const bool drawn = MainQueue::runUntil(
        [&] {
            bare.readEvents();
            return bare.renderedSinceLoad();
        },
        30s);
    if (!drawn)
        return std::nullopt;
    // Events are read as they come, as the player does.
    return measurePlaying(bare.handle(), [&] {
        bare.readEvents();
        return bare.renders();
    });
}

/// Both contenders' sums over the alternating rounds, measured once for the two benchmarks; none
/// when either failed to draw.
struct PlayRounds {
    PlayMeasure bare;
    PlayMeasure player;
};

const std::optional<PlayRounds>& playRounds() {
    static const std::optional<PlayRounds> rounds = [] () -> std::optional<PlayRounds> {
        const fs::path& file = clips().clip1080();
        PlayRounds sums;
        for (int round = 0; round < kPlayRounds; ++round) {
            // The order alternates too, so that neither always follows the other.
            const bool bareFirst = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool bareTurn = (turn == 0) == bareFirst;
                const auto measure = bareTurn ? bareRound(file) : playerRound(file);
                if (!measure)
                    return std::nullopt;
                (bareTurn ? sums.bare : sums.player) += *measure;
            }
        }
        return sums;
    }();
    return rounds;
}

void reportPlaying(benchmark::State& state, PlayMeasure PlayRounds::*contender) {
    if (!haveDisplay()) {
        state.SkipWithError(kNoDisplay);
        return;
    }
    const auto& rounds = playRounds();
    if (!rounds) {
        state.SkipWithError("a contender drew no frame within 30 s");
        return;
    }
    const PlayMeasure& measure = (*rounds).*contender;
    for (auto _ : state) {
        // The iteration's time is the CPU time, so that the comparison's ratio is the CPU ratio.
        state.SetIterationTime(measure.cpuSeconds);
        state.counters["dropped"] = static_cast<double>(measure.dropped);
        state.counters["frames"] = static_cast<double>(measure.framesDrawn);
        state.counters["cpu_s"] = measure.cpuSeconds;
    }
    state.SetItemsProcessed(state.iterations());
}

void barePlays1080p(benchmark::State& state) {
    reportPlaying(state, &PlayRounds::bare);
}

void playerPlays1080p(benchmark::State& state) {
    reportPlaying(state, &PlayRounds::player);
}

} // namespace

BENCHMARK(bareFirstFrame)
    ->Name("Playback/bareFirstFrame")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kIterations);
BENCHMARK(playerFirstFrame)
    ->Name("Playback/playerFirstFrame")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kIterations);
QURO_BENCH_COMPARE(PlaybackFirstFrame, "Playback/playerFirstFrame", "Playback/bareFirstFrame", 1.1);

BENCHMARK(barePlays1080p)
    ->Name("Playback/bare1080p30s")
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(playerPlays1080p)
    ->Name("Playback/player1080p30s")
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
QURO_BENCH_COMPARE(PlaybackPlaying1080p, "Playback/player1080p30s", "Playback/bare1080p30s", 1.15);
