/*
 * Checks on a private message bus that the logind sleep watch reports PrepareForSleep signals only
 * when they come from the connection that owns org.freedesktop.login1. The test points
 * DBUS_SYSTEM_BUS_ADDRESS at the private bus and builds the watch with a callback that records
 * each goingToSleep value. It then opens two clients, one that claims the logind name and one that
 * does not. Signals are emitted and flushed, and the default GLib main context is iterated so the
 * watch's callbacks run on this thread.
 */
#include "platform/SleepWatch.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quro::platform {
namespace {

using testing::PrivateBus;
using testing::ScopedEnvironment;
using testing::TestDataRoot;

// Runs the default main context until `done` or `limit` has passed.
template <typename Done>
bool iterateUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The steady clock is used so a change to the wall clock cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    // Checking done once more reports a condition met on the last iteration, and answers a zero
    // limit truthfully.
    return done();
}

void emitPrepareForSleep(GDBusConnection* connection, bool goingToSleep) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", goingToSleep), nullptr);
    // The flush puts the signal on the bus before the caller starts iterating, so the wait does
    // not begin before anything was sent.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

TEST(SleepWatch, HearsLogindAnnounceSleepAndWakeButNoOneElse) {
    TestDataRoot folder;
    PrivateBus bus(folder.path(), {});
    ScopedEnvironment environment;
    // Set before the watch is made, so the watch takes the private bus for its system bus.
    environment.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

    std::vector<bool> heard;
    // The callback appends to heard, which the test inspects and clears between phases.
    const auto watch = makeLogindSleepWatch([&heard](bool goingToSleep) { heard.push_back(goingToSleep); });

    GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(impostor, nullptr);
    ASSERT_NE(logind, nullptr);
    // RequestName with flags 0 makes this connection the owner of the logind name, so its signals
    // carry that sender; the impostor owns no name.
    GVariant* owned = g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    // The watch reaches the bus without blocking: keep announcing until it listens.
    using std::chrono::milliseconds;
    // Up to 50 tries of 100 ms each, about five seconds in all, because announcements sent before
    // the watch subscribes are not heard.
    for (int attempt = 0; attempt < 50 && heard.empty(); ++attempt) {
        emitPrepareForSleep(logind, true);
        iterateUntil([&] { return !heard.empty(); }, milliseconds(100));
    }
    ASSERT_FALSE(heard.empty());
    // The retries may have queued several announcements, so the loop is drained for 300 ms and
    // only the first value is checked before clearing.
    iterateUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(heard.front(), true);
    heard.clear();

    // The impostor emits first, with the same path, interface and member; only logind's false may
    // be recorded.
    emitPrepareForSleep(impostor, true);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(iterateUntil([&] { return !heard.empty(); }));
    // A further 300 ms gives a late delivery of the impostor's signal time to show up as an extra
    // entry.
    iterateUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(heard, std::vector<bool>{false});

    // Both client connections were created here and are released here.
    g_object_unref(impostor);
    g_object_unref(logind);
}

} // namespace
} // namespace quro::platform
