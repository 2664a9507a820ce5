#include "support/ChildProcess.h"
#include "support/CommaNumericLocale.h"
#include "support/ScopedEnvironment.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace quro::platform {
namespace {

/// The child: its main took the locale as every main of ours does; GTK starts as the application's
/// does. Exits 0 when numbers are still "C" and the rest is the desktop's, else says what it found.
[[noreturn]] void startGtkInChild(const std::vector<std::string>&) {
    if (!gtk_init_check(nullptr, nullptr))
        std::_Exit(3);
    const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
    const std::string messages = std::setlocale(LC_MESSAGES, nullptr);
    const std::string time = std::setlocale(LC_TIME, nullptr);
    if (numeric != "C")
        std::_Exit(4);
    if (!messages.starts_with("de_DE") || !time.starts_with("de_DE"))
        std::_Exit(5);
    std::_Exit(0);
}
const bool childRegistered = testing::registerChildMain("start-gtk", startGtkInChild);

TEST(ProcessLocale, GtkKeepsTheDesktopLocaleButNumbersStayPlain) {
    {
        testing::CommaNumericLocale comma;
        if (!comma.active())
            GTEST_SKIP() << "no German locale on this machine (scripts/setup makes one)";
    }
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display: run the gui tests under xvfb-run";
    testing::TestDataRoot root;
    testing::ScopedEnvironment environment;
    environment.set("LC_ALL", std::nullopt);
    environment.set("LC_NUMERIC", std::nullopt);
    environment.set("LC_MESSAGES", std::nullopt);
    environment.set("LC_TIME", std::nullopt);
    environment.set("LANG", "de_DE.UTF-8");
    const pid_t child = testing::startChild("start-gtk", {});
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 4: GTK took the comma back; 5: the desktop's locale was lost.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace quro::platform
