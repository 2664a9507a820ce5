// The application as a person ends it on a desktop: a session bus with a keyring (so the car
// screen, the media controls and every other service start), a window manager, and the window
// closed through it, or the application quitting by itself once the page has loaded.
#include "app/DesktopApplication.h"

#include <gtest/gtest.h>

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

struct Ending {
    const char* how;
    std::vector<std::string> arguments;
    /// Closed through the window manager; otherwise the application quits by itself.
    bool closeWindow;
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
    if (ending.closeWindow) {
        const auto window = application.window();
        ASSERT_TRUE(window) << application.standardError();
        ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
        // The window manager's own binding: Alt+F4 asks the focused window to close.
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
    ::testing::Values(Ending{"ClosedByTheWindowManager", {}, true, nullptr},
                      Ending{"QuitOnceThePageLoaded", {"--exit-after-load"}, false, "appHostLoaded "}),
    [](const auto& info) { return std::string(info.param.how); });

} // namespace
} // namespace quro
