// The application stopped while a video plays, its web engine's processes with it, then continued,
// as a frozen session or a machine that slept leaves it: the desktop's media controls go on from
// where the video stands, not from where it would be had it played through the standstill.
#include "app/DesktopApplication.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/VideoTesting.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::output;
using testing::RunningApplication;
using testing::WindowManager;

/// The position the desktop's media controls show, in ms; none while no player is on the bus.
std::optional<std::int64_t> shownPositionMs() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return std::nullopt;
    std::optional<std::string> player;
    if (GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr)) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name))
            if (std::string_view(name).starts_with("org.mpris.MediaPlayer2."))
                player = name;
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    std::optional<std::int64_t> position;
    if (player) {
        if (GVariant* reply = g_dbus_connection_call_sync(
                bus, player->c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", "Position"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
                position = g_variant_get_int64(value) / 1000;
            g_variant_unref(value);
            g_variant_unref(reply);
        }
    }
    g_object_unref(bus);
    return position;
}

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

using StandstillTest = testing::DesktopTest<>;

TEST_F(StandstillTest, TheMediaControlsGoOnFromWhereTheVideoStandsAfterTheApplicationStoodStill) {
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = root.path() / "clip.y4m";
    testing::writeSolidClip(*options.mediaFile, 64, 48, 1500, 120, 128, 128); // a minute
    testing::FakeMediaLibrary library(server, options);
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), {});
    ASSERT_TRUE(application.started());
    const auto window = application.window();
    ASSERT_TRUE(window) << application.standardError();
    ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
    ASSERT_TRUE(testing::signIn(*window, server, library)) << application.standardError();

    const std::string movie = "movie-1";
    ASSERT_TRUE(testing::playThroughItsLink(application, *window, server, library, movie))
        << application.standardError();
    std::int64_t before = 0;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            before = shownPositionMs().value_or(0);
            return before >= 2000;
        },
        testing::kTimeout))
        << "the controls never showed the video playing\n" << application.standardError();

    const auto stoppedAt = std::chrono::steady_clock::now();
    application.signalItsGroup(SIGSTOP);
    // The standstill itself: longer than a busy moment, as a frozen session or a sleep is.
    constexpr std::int64_t kStandstillMs = 12000;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStandstillMs));
    application.signalItsGroup(SIGCONT);

    // The video went on only while the application ran; two seconds of leeway for the whole
    // seconds the controls are told and for the reads.
    std::int64_t shown = 0;
    std::int64_t played = 0;
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            shown = shownPositionMs().value_or(0);
            played = msSince(stoppedAt) - kStandstillMs;
            return shown <= before + played + 2000;
        },
        20s))
        << "the controls show " << shown << " ms, " << shown - before - played
        << " ms more than the video played\n" << application.standardError();
    application.signalItsGroup(SIGTERM);
    EXPECT_TRUE(application.waitForEnd()) << application.written();
}

} // namespace
} // namespace quro
