// The signals that end the application reach the application, and neither the processes it starts
// (as the web engine starts its own) nor a signal to the whole group ends them first; a program
// started for the user takes them as any program does.
#include "platform/EndSignals.h"
#include "support/ForeignAppInfo.h"
#include "support/LaunchForUser.h"
#include "support/PollUntil.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// A signal mask a process reports in its status ("SigBlk:", "SigIgn:"), as a number.
unsigned long long maskIn(const std::string& statusText, const std::string& label) {
    const auto at = statusText.find(label);
    return at == std::string::npos ? 0 : std::stoull(statusText.substr(at + label.size()), nullptr, 16);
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
    EXPECT_EQ(maskIn(status, "SigBlk:") & kEndSignals, kEndSignals) << status;
    g_free(status);
    g_object_unref(child);

    // The application itself hears them, though the thread that asks blocks them.
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(testing::pollUntil([] { return heard.load() == SIGTERM; }, 5s));

    // A program started for the user ends with its session as any program does, whoever spawns it.
    struct Launch {
        const char* name;
        const char* file;
        std::function<bool(const std::filesystem::path&)> launch;
    };
    const Launch launches[] = {
        // Without a shell between, which would unblock them itself.
        {"a desktop entry's program", "desktop", [](const auto& file) { return testing::launchForUserWithFile("cp /proc/self/status", file); }},
        {"a program its own launcher starts", "foreign",
         [](const auto& file) {
             GAppInfo* program = testing::makeForeignAppInfo("cp /proc/self/status");
             gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
             const bool launched = platform::launchForUser(program, {uri});
             g_free(uri);
             g_object_unref(program);
             return launched;
         }},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.name);
        const auto written = test.path() / launch.file;
        EXPECT_TRUE(launch.launch(written));
        std::string text;
        EXPECT_TRUE(testing::pollUntil(
            [&] {
                std::ifstream in(written);
                text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                return text.find("SigCgt:") != std::string::npos;
            },
            5s));
        EXPECT_EQ(maskIn(text, "SigBlk:") & kEndSignals, 0u) << text;
        EXPECT_EQ(maskIn(text, "SigIgn:") & kEndSignals, 0u) << text;
    }
    // The thread that launched still leaves them to the application's own thread.
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_TRUE(sigismember(&blocked, SIGTERM));
}

} // namespace
} // namespace quro
