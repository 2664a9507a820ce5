// The native player's picture in a real window: a generated clip of one colour played through the
// GL view must colour the window's pixels.
#include "playback/MpvClientOGLView.h"

#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "playback/MpvFatalError.h"
#include "playback/NativeMpvPlayer.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

/// A YUV4MPEG2 clip of `frames` frames of one colour (4:2:0, full range).
void writeSolidClip(const std::filesystem::path& path, int width, int height, int frames, std::uint8_t y,
                    std::uint8_t u, std::uint8_t v) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n";
    const std::string luma(static_cast<std::size_t>(width * height), static_cast<char>(y));
    const std::string blue(static_cast<std::size_t>(width * height / 4), static_cast<char>(u));
    const std::string red(static_cast<std::size_t>(width * height / 4), static_cast<char>(v));
    for (int frame = 0; frame < frames; ++frame)
        out << "FRAME\n" << luma << blue << red;
}

struct Pixel {
    int r = 0, g = 0, b = 0;
};

/// The window's pixel at its centre, as the X server holds it.
std::optional<Pixel> centrePixel(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (!gdkWindow)
        return std::nullopt;
    const int width = gdk_window_get_width(gdkWindow);
    const int height = gdk_window_get_height(gdkWindow);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, width / 2, height / 2, 1, 1);
    if (!pixbuf)
        return std::nullopt;
    const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    Pixel pixel{data[0], data[1], data[2]};
    g_object_unref(pixbuf);
    return pixel;
}

class MpvClientOGLViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            ADD_FAILURE() << name << ": " << reason;
        });
        std::filesystem::create_directories(platform::DataRoot::documents());
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);

        NativeMpvPlayer::Dependencies dependencies;
        dependencies.engineOptions.audioOutput = "null";
        dependencies.engineOptions.screenSize = ScreenSize{160, 120};
        dependencies.surfaceFactory = [this] {
            view = MpvClientOGLView::create();
            gtk_box_pack_start(GTK_BOX(box), view->widget(), TRUE, TRUE, 0);
            return std::shared_ptr<MpvVideoSurface>(view);
        };
        player = NativeMpvPlayer::create(dependencies);
    }

    void TearDown() override {
        if (player->isInitialized()) {
            player->destroyPlayer();
            MainQueue::runUntil([&] { return !player->isInitialized(); }, 10s);
        }
        MainQueue::drain();
        gtk_widget_destroy(window);
        setMpvFatalErrorHandler(previousHandler);
    }

    testing::TestDataRoot dataRoot;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    std::shared_ptr<MpvClientOGLView> view;
    std::shared_ptr<NativeMpvPlayer> player;
    MpvFatalErrorHandler previousHandler;
};

TEST_F(MpvClientOGLViewTest, AClipOfOneColourColoursTheWindow) {
    const auto clip = platform::DataRoot::documents() / "red.y4m";
    writeSolidClip(clip, 64, 48, 250, 76, 85, 255);
    player->playVideo(clip.string(), true, "red", std::nullopt, std::nullopt, false, 0, 0, -1, -1, std::nullopt);

    ASSERT_TRUE(MainQueue::runUntil([&] { return view && view->framesDrawn() > 3; }, 30s))
        << "the engine's frames reach the view";
    ASSERT_TRUE(view->hasRenderContext());
    std::optional<Pixel> pixel;
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            pixel = centrePixel(window);
            return pixel && pixel->r > 200 && pixel->g < 60 && pixel->b < 60;
        },
        10s))
        << "centre pixel " << (pixel ? std::to_string(pixel->r) + "," + std::to_string(pixel->g) + "," + std::to_string(pixel->b) : "none");

    player->destroyPlayer();
    EXPECT_TRUE(MainQueue::runUntil([&] { return !view->hasRenderContext(); }, 10s))
        << "the shutdown frees the render context";
    const auto drawn = view->framesDrawn();
    gtk_gl_area_queue_render(GTK_GL_AREA(view->widget()));
    MainQueue::drain();
    EXPECT_EQ(view->framesDrawn(), drawn) << "a late redraw draws nothing";
}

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

} // namespace
} // namespace quro
