// The native player's picture in a real window: a generated clip of one colour played through the
// GL view must colour the window's pixels, and the subtitles it draws into them stand where the
// page's controls leave room.
#include "playback/MpvClientOGLView.h"

#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "playback/MpvFatalError.h"
#include "playback/NativeMpvPlayer.h"
#include "support/TestDataRoot.h"
#include "support/VideoTesting.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// Each test gets a 160x120 window holding a vertical box, and a NativeMpvPlayer whose surface
// factory creates the GL view and packs it into the box when the player asks for a surface. Until
// then view is null, which is why the waits test "view &&" first.
class MpvClientOGLViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check returns false where no display can be opened, so the test fails with a
        // hint instead of aborting inside GTK.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
        // Fatal engine errors become test failures; the handler in place before is saved so
        // TearDown can put it back.
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            ADD_FAILURE() << name << ": " << reason;
        });
        // The clips are written under the documents directory of the TestDataRoot, which must
        // exist first.
        std::filesystem::create_directories(platform::DataRoot::documents());
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);

        NativeMpvPlayer::Dependencies dependencies;
        // Null audio output means no sound device is needed, and the engine's screen size matches
        // the window.
        dependencies.engineOptions.audioOutput = "null";
        dependencies.engineOptions.screenSize = ScreenSize{160, 120};
        // Captures this and shares ownership of the view between the fixture and the player.
        dependencies.surfaceFactory = [this] {
            view = MpvClientOGLView::create();
            gtk_box_pack_start(GTK_BOX(box), view->widget(), TRUE, TRUE, 0);
            return std::shared_ptr<MpvVideoSurface>(view);
        };
        player = NativeMpvPlayer::create(dependencies);
    }

    // Order matters: destroy the player and run the main queue for up to 10 s until it reports
    // itself uninitialized, then drain the queued work and only then destroy the window. The
    // fatal-error handler is restored last, so errors raised during shutdown still fail the test.
    void TearDown() override {
        if (player->isInitialized()) {
            player->destroyPlayer();
            MainQueue::runUntil([&] { return !player->isInitialized(); }, 10s);
        }
        MainQueue::drain();
        gtk_widget_destroy(window);
        setMpvFatalErrorHandler(previousHandler);
    }

    // Declared first so that it is destroyed last, after the player and view that use its
    // directories.
    testing::TestDataRoot dataRoot;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    std::shared_ptr<MpvClientOGLView> view;
    std::shared_ptr<NativeMpvPlayer> player;
    MpvFatalErrorHandler previousHandler;
};

TEST_F(MpvClientOGLViewTest, AClipOfOneColourColoursTheWindow) {
    const auto clip = platform::DataRoot::documents() / "red.y4m";
    testing::writeRedClip(clip);
    player->playVideo(clip.string(), true, "red", std::nullopt, std::nullopt, false, 0, 0, -1, -1, std::nullopt);

    // More than three drawn frames shows that the engine's frames reach the view; the wait allows
    // up to 30 s for a slow software renderer.
    ASSERT_TRUE(MainQueue::runUntil([&] { return view && view->framesDrawn() > 3; }, 30s))
        << "the engine's frames reach the view";
    ASSERT_TRUE(view->hasRenderContext());
    std::optional<testing::Pixel> pixel;
    // The centre pixel is read until it turns red, and the last reading is kept for the failure
    // message.
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            pixel = testing::centrePixel(window);
            return pixel && pixel->isRed();
        },
        10s))
        << "centre pixel " << (pixel ? pixel->text() : "none");

    // A blocked view draws no frame: the last one is cleared away. (After a shutdown the view
    // leaves its window at once, so that case shows in frames, not in pixels.)
    view->suspend();
    // Counted after suspend: the render queued next must clear the area to black without adding a
    // frame.
    const auto drawnBeforeBlock = view->framesDrawn();
    // Queues a render so that the blocked view has a draw to refuse.
    gtk_gl_area_queue_render(GTK_GL_AREA(view->widget()));
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            pixel = testing::centrePixel(window);
            return pixel && pixel->isBlack();
        },
        10s))
        << "with no frame the last one is cleared away: centre pixel " << (pixel ? pixel->text() : "none");
    EXPECT_EQ(view->framesDrawn(), drawnBeforeBlock) << "a blocked view draws no frame";
    // One resume undoes the block before shutdown, so the later checks see an unblocked view.
    view->resume();

    player->destroyPlayer();
    // Destroying the player must free the view's render context, and the wait gives it up to 10 s
    // to do so.
    EXPECT_TRUE(MainQueue::runUntil([&] { return !view->hasRenderContext(); }, 10s))
        << "the shutdown frees the render context";
    const auto drawn = view->framesDrawn();
    gtk_gl_area_queue_render(GTK_GL_AREA(view->widget()));
    // Draining runs the queued render; the frame count must stay where it was.
    MainQueue::drain();
    EXPECT_EQ(view->framesDrawn(), drawn) << "a late redraw draws nothing";
}

// A view never given to a player has no render context and has drawn no frame, yet its window must
// still show black.
TEST_F(MpvClientOGLViewTest, AViewWithNoFrameYetIsBlack) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 160, 120);
    auto lone = MpvClientOGLView::create();
    gtk_container_add(GTK_CONTAINER(other), lone->widget());
    gtk_widget_show_all(other);
    std::optional<testing::Pixel> pixel;
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            pixel = testing::centrePixel(other);
            return pixel && pixel->isBlack();
        },
        10s))
        << "centre pixel " << (pixel ? pixel->text() : "none");
    EXPECT_FALSE(lone->hasRenderContext());
    EXPECT_EQ(lone->framesDrawn(), 0u);
    // The view is released before its window is destroyed.
    lone.reset();
    gtk_widget_destroy(other);
}

TEST_F(MpvClientOGLViewTest, MovedToAnotherWindowTheVideoShowsThere) {
    const auto clip = platform::DataRoot::documents() / "red.y4m";
    testing::writeRedClip(clip, 1500);
    player->playVideo(clip.string(), true, "red", std::nullopt, std::nullopt, false, 0, 0, -1, -1, std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil([&] { return view && view->framesDrawn() > 3; }, 30s));

    // As to an external display: the area leaves its window for another one.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 150);
    GtkWidget* otherBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(other), otherBox);
    // The extra reference keeps the widget alive across gtk_container_remove, which drops the old
    // container's reference; the new box takes its own before the extra one is dropped.
    g_object_ref(view->widget());
    gtk_container_remove(GTK_CONTAINER(box), view->widget());
    gtk_box_pack_start(GTK_BOX(otherBox), view->widget(), TRUE, TRUE, 0);
    g_object_unref(view->widget());
    gtk_widget_show_all(other);

    // At least four more frames must be drawn after the move, proving that rendering goes on in
    // the new window.
    const auto drawn = view->framesDrawn();
    EXPECT_TRUE(MainQueue::runUntil([&] { return view->framesDrawn() > drawn + 3; }, 30s))
        << "frames are drawn in the new window";
    std::optional<testing::Pixel> pixel;
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            pixel = testing::centrePixel(other);
            return pixel && pixel->isRed();
        },
        10s))
        << "centre pixel " << (pixel ? pixel->text() : "none");

    player->destroyPlayer();
    EXPECT_TRUE(MainQueue::runUntil([&] { return !view->hasRenderContext(); }, 10s));
    // The second window is not the fixture's, so the test destroys it itself.
    gtk_widget_destroy(other);
}

// isSoftwareRenderer classifies GL_RENDERER strings: llvmpipe, softpipe and a "(Software
// Rasterizer)" suffix count as software. Hardware Mesa drivers that name LLVM do not, and neither
// does an empty string.
TEST(MpvClientOGLViewRenderer, MesasSoftwareRasterizersAreToldFromHardwareOnes) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 19.1.7, 256 bits)", true},
        {"softpipe", true},
        {"Mesa DRI Intel(R) HD Graphics (Software Rasterizer)", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 19.1.7, DRM 3.61)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"", false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(isSoftwareRenderer(each.renderer), each.software) << each.renderer;
}

TEST_F(MpvClientOGLViewTest, OnTheSoftwareRendererTheEngineScalesBilinearly) {
    const auto clip = platform::DataRoot::documents() / "red.y4m";
    testing::writeRedClip(clip);
    player->playVideo(clip.string(), true, "red", std::nullopt, std::nullopt, false, 0, 0, -1, -1, std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil([&] { return view && view->framesDrawn() > 0; }, 30s));
    // glGetString reads the current GL context, so the view's area is made current first.
    gtk_gl_area_make_current(GTK_GL_AREA(view->widget()));
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    // Only on a software renderer must scale, cscale and dscale all read bilinear; on hardware the
    // values are fetched and freed, and nothing is asserted.
    for (const char* scaler : {"scale", "cscale", "dscale"}) {
        // mpv_get_property_string returns a string owned by the caller, released with mpv_free.
        char* value = mpv_get_property_string(player->mpv(), scaler);
        if (isSoftwareRenderer(renderer)) {
            EXPECT_STREQ(value, "bilinear") << scaler << " on " << renderer;
        }
        mpv_free(value);
    }
}

// Suspends do not stack: two suspends are undone by one resume, and a resume with nothing
// suspended leaves the view unblocked. The view is never put in a window.
TEST_F(MpvClientOGLViewTest, SuspendAndResumeEachCountOnce) {
    auto lone = MpvClientOGLView::create();
    lone->resume();
    EXPECT_FALSE(lone->isBlocked()) << "resume without suspend does nothing";
    lone->suspend();
    lone->suspend();
    EXPECT_TRUE(lone->isBlocked());
    lone->resume();
    EXPECT_FALSE(lone->isBlocked()) << "one resume undoes two suspends";
}

/// Writes a Matroska file of `frames` black frames (25 a second) with one subtitle stream that carries
/// `text` for the whole clip, interleaved with the picture as a server's stream carries it.
bool writeClipWithEmbeddedSubtitle(const std::filesystem::path& path, int width, int height, int frames,
                                   const std::string& text) {
    AVFormatContext* out = nullptr;
    // The muxer is chosen by the name "matroska"; on failure nothing else has been allocated, so
    // the function returns at once.
    if (avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()) < 0 || !out)
        return false;
    AVStream* video = avformat_new_stream(out, nullptr);
    AVStream* subtitle = avformat_new_stream(out, nullptr);
    // From here a failure only clears written; later steps are skipped, but the cleanup at the end
    // always runs.
    bool written = video && subtitle;
    if (written) {
        // Video counts in frames of 1/25 s and subtitles in milliseconds; avformat_write_header
        // may change a stream's time_base, so the packets are rescaled to it after the header is
        // written.
        video->time_base = {1, 25};
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        video->codecpar->width = width;
        video->codecpar->height = height;
        video->codecpar->format = AV_PIX_FMT_YUV420P;
        // Raw planar YUV 4:2:0 carries the FourCC I420 so that readers recognise the uncompressed
        // frames.
        video->codecpar->codec_tag = MKTAG('I', '4', '2', '0');
        subtitle->time_base = {1, 1000};
        subtitle->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        subtitle->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
        written = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
    }
    // A Y plane of width*height zero bytes followed by width*height/2 bytes of 128 for the two
    // quarter-size chroma planes, a black picture; 64x48 gives 3072 + 1536 = 4608 bytes.
    std::string frame(static_cast<std::size_t>(width * height), '\0');
    frame.append(static_cast<std::size_t>(width * height / 2), static_cast<char>(128));
    // Packets of our own bytes, which the muxer copies: the test links no codec library.
    for (int index = 0; written && index < frames; ++index) {
        // Packet 0 carries the subtitle in place of a picture, so the file holds frames-1 video
        // frames, and video packet i gets time i-1 so the picture starts at 0.
        const bool subtitleNow = index == 0;
        std::string data = subtitleNow ? text : frame;
        AVPacket packet{};
        packet.data = reinterpret_cast<std::uint8_t*>(data.data());
        packet.size = static_cast<int>(data.size());
        packet.stream_index = subtitleNow ? subtitle->index : video->index;
        const AVRational unit = subtitleNow ? AVRational{1, 1000} : AVRational{1, 25};
        const AVRational base = subtitleNow ? subtitle->time_base : video->time_base;
        packet.pts = packet.dts = av_rescale_q(subtitleNow ? 0 : index - 1, unit, base);
        // The subtitle lasts frames*40 ms, 40 ms being one frame at 25 a second: 1500 frames give
        // 60000 ms, the whole clip. Each picture lasts one frame.
        packet.duration = av_rescale_q(subtitleNow ? std::int64_t{frames} * 40 : 1, unit, base);
        packet.flags |= AV_PKT_FLAG_KEY;
        // av_interleaved_write_frame orders the packets of both streams by time before writing
        // them.
        written = av_interleaved_write_frame(out, &packet) >= 0;
    }
    if (written)
        written = av_write_trailer(out) >= 0;
    // The file handle is closed only if avio_open opened it, and the context is freed on every
    // path once it has been allocated.
    if (out->pb)
        avio_closep(&out->pb);
    avformat_free_context(out);
    return written;
}

/// The lowest row of `window` with a bright pixel (the subtitle's white text on a black
/// picture), counted from the top; none without one.
std::optional<int> lowestBrightRow(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    // gdk_pixbuf_get_from_window captures what the window shows; an unrealized window has no
    // GdkWindow, and a failed capture gives null.
    GdkPixbuf* pixbuf = gdkWindow ? gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                                gdk_window_get_height(gdkWindow))
                                  : nullptr;
    if (!pixbuf)
        return std::nullopt;
    std::optional<int> lowest;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Rows are scanned from the bottom up and the scan stops at the first pixel above 200 in all
    // three channels. The channel count copes with RGB or RGBA, and the row stride with padding at
    // the end of each row.
    for (int y = gdk_pixbuf_get_height(pixbuf) - 1; y >= 0 && !lowest; --y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf) && !lowest; ++x) {
            const guchar* pixel = pixels + y * stride + x * channels;
            if (pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200)
                lowest = y;
        }
    g_object_unref(pixbuf);
    return lowest;
}

// The controls come up while a subtitle shows: that subtitle rises clear of them at once, not
// only the next one, and stays on screen as it does, whether it comes from a file of its own or
// from the stream.
TEST_F(MpvClientOGLViewTest, ASubtitleOnScreenRisesClearOfTheControlsWhenTheyAppear) {
    // At 240 rows the thresholds below are row 180 (240*3/4) for a subtitle near the bottom and
    // row 144 (240*3/5) for a raised one.
    gtk_window_resize(GTK_WINDOW(window), 320, 240);
    const auto documents = platform::DataRoot::documents();
    const auto clip = documents / "black.y4m";
    testing::writeSolidClip(clip, 320, 240, 1500, 0, 128, 128);
    {
        // A single cue from 0 to one minute; the block closes the stream so the file is complete
        // before the player reads it.
        std::ofstream srt(documents / "line.srt");
        srt << "1\n00:00:00,000 --> 00:01:00,000\nHHHH\n\n";
    }
    const auto withSubtitle = documents / "subtitled.mkv";
    ASSERT_TRUE(writeClipWithEmbeddedSubtitle(withSubtitle, 64, 48, 1500, "HHHH"));
    // The external case delivers the SRT by URL as subtitle stream 2; the embedded case selects
    // the subrip stream at index 1 of the Matroska file. source is the media source JSON handed to
    // playVideo.
    const struct {
        const char* from;
        std::filesystem::path file;
        std::string source;
        std::int32_t subtitleStreamIndex;
    } cases[] = {
        {"a file of its own", clip,
         R"({"MediaStreams":[{"Type":"Subtitle","Index":2,"IsExternal":true,"DeliveryMethod":"External",)"
         R"("DisplayTitle":"Line","DeliveryUrl":")" + (documents / "line.srt").string() + R"("}]})",
         2},
        {"the stream", withSubtitle,
         R"({"MediaStreams":[{"Type":"Video","Index":0},{"Type":"Subtitle","Index":1,"IsExternal":false,)"
         R"("DeliveryMethod":"Embed","Codec":"subrip"}]})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        player->playVideo(c.file.string(), true, "clip", std::nullopt, c.source, false, 0, 0, -1,
                          c.subtitleStreamIndex, std::nullopt);
        // Clearance 0 first, so the subtitle is expected at its lowest placement.
        player->execute("setSubtitleClearance", 0);

        std::optional<int> low;
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                low = lowestBrightRow(window);
                return low && *low > 240 * 3 / 4;
            },
            30s))
            << "the subtitle shows near the bottom: " << low.value_or(-1);
        // Played on for a moment with the same placement: it stays where it is.
        MainQueue::runUntil([] { return false; }, 500ms);
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                low = lowestBrightRow(window);
                return low && *low > 240 * 3 / 4;
            },
            5s))
            << low.value_or(-1);

        // The subtitle already showing must rise above row 144 within 5 s; vanished records any
        // reading along the way with no bright pixel at all.
        player->execute("setSubtitleClearance", 0.5);
        std::optional<int> raised;
        bool vanished = false;
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                raised = lowestBrightRow(window);
                vanished = vanished || !raised;
                return raised && *raised < 240 * 3 / 5;
            },
            5s))
            << "the subtitle on screen rises with the clearance: " << raised.value_or(-1);
        EXPECT_FALSE(vanished) << "it stays on screen as it rises";
    }
}

} // namespace
} // namespace quro
