// The signals that end the application reach the application, and neither the processes it starts
// (as the web engine starts its own) nor a signal to the whole group ends them first; a program
// started for the user takes them as any program does.
#include "platform/EndSignals.h"
#include "support/LaunchForUser.h"
#include "support/PollUntil.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// The "SigBlk" mask a process reports in its status, as a number.
unsigned long long blockedIn(const std::string& statusText) {
    const auto at = statusText.find("SigBlk:");
    return at == std::string::npos ? 0 : std::stoull(statusText.substr(at + 7), nullptr, 16);
}

constexpr unsigned long long bit(int signal) { return 1ull << (signal - 1); }
constexpr unsigned long long kEndSignals = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);

std::atomic<int> heard{0};

TEST(EndSignals, TheApplicationHearsThemAndNeitherItsChildrenNorTheirGroupSignalEndThemFirst) {
    testing::TestDataRoot test;
    platform::keepEndSignalsFromChildren();
    struct sigaction action = {};
    action.sa_handler = [](int signal) { heard = signal; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &action, nullptr), 0);

    // A child as the web engine starts one: it keeps them blocked, whatever it runs.
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "cat", "/proc/self/status", nullptr);
    ASSERT_NE(child, nullptr) << error->message;
    gchar* status = nullptr;
    ASSERT_TRUE(g_subprocess_communicate_utf8(child, nullptr, nullptr, &status, nullptr, nullptr));
    EXPECT_EQ(blockedIn(status) & kEndSignals, kEndSignals) << status;
    g_free(status);
    g_object_unref(child);

    // The application itself hears them, though the thread that asks blocks them.
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(testing::pollUntil([] { return heard.load() == SIGTERM; }, 5s));

    // A program started for the user ends with its session as any program does.
    const auto written = test.path() / "status";
    // Without a shell between, which would unblock them itself.
    EXPECT_TRUE(testing::launchForUserWithFile("cp /proc/self/status", written));
    std::string text;
    EXPECT_TRUE(testing::pollUntil(
        [&] {
            std::ifstream in(written);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return text.find("SigBlk:") != std::string::npos;
        },
        5s));
    EXPECT_EQ(blockedIn(text) & kEndSignals, 0u) << text;
}

} // namespace
} // namespace quro
