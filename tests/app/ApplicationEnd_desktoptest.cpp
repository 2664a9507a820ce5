// The application as a person ends it on a desktop: a session bus with a keyring (so the car
// screen, the media controls and every other service start), a window manager, and the window
// closed through it, the session or a terminal asking it to end, or the application quitting by
// itself once the page has loaded.
#include "app/DesktopApplication.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace quro {
namespace {

using testing::output;
using testing::RunningApplication;
using testing::WindowManager;

/// What the C library's allocator and the sanitizers write when the process ends badly.
const std::vector<std::string> kAllocatorComplaints = {"malloc",          "free(): ",        "double free",
                                                       "corrupted",       "AddressSanitizer", "LeakSanitizer",
                                                       "runtime error:", "Aborted"};

enum class Asked { byNobody, byTheWindowManager, bySignal };

struct Ending {
    const char* how;
    std::vector<std::string> arguments;
    /// Who asks it to end once its window shows; nobody: the application quits by itself.
    Asked asked;
    /// The signal, when one asks.
    int signal;
    /// What its standard output says before it ends, if anything.
    const char* printed;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.how; }

using ApplicationEndTest = testing::DesktopTest<::testing::TestWithParam<Ending>>;

TEST_P(ApplicationEndTest, EndsWithStatusZeroAndNothingFromTheAllocator) {
    const auto& ending = GetParam();
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), ending.arguments);
    ASSERT_TRUE(application.started());
    if (ending.asked != Asked::byNobody) {
        const auto window = application.window();
        ASSERT_TRUE(window) << application.standardError();
        ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
        if (ending.asked == Asked::bySignal)
            application.sendSignal(ending.signal);
        else // The window manager's own binding: Alt+F4 asks the focused window to close.
            ASSERT_TRUE(output({"xdotool", "windowactivate", "--sync", *window, "key", "--clearmodifiers", "alt+F4"}));
    }
    ASSERT_TRUE(application.waitForEnd()) << "still running";

    const auto errors = application.standardError();
    EXPECT_EQ(application.status(), 0) << errors;
    for (const auto& complaint : kAllocatorComplaints)
        EXPECT_EQ(errors.find(complaint), std::string::npos) << complaint << " in:\n" << errors;
    if (ending.printed) {
        EXPECT_NE(application.standardOutput().find(ending.printed), std::string::npos)
            << application.standardOutput();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ApplicationEndTest,
    ::testing::Values(Ending{"ClosedByTheWindowManager", {}, Asked::byTheWindowManager, 0, nullptr},
                      Ending{"EndedByTheSession", {}, Asked::bySignal, SIGTERM, nullptr},
                      Ending{"InterruptedInATerminal", {}, Asked::bySignal, SIGINT, nullptr},
                      Ending{"QuitOnceThePageLoaded", {"--exit-after-load"}, Asked::byNobody, 0, "appHostLoaded "}),
    [](const auto& info) { return std::string(info.param.how); });

} // namespace
} // namespace quro
