/*
 * Checks ExternalDisplay, which puts video on a window on a second monitor and moves it back when
 * that monitor goes. The fixture supplies fake monitors and a window factory that journals each
 * window's make, show, hide and release. It also supplies detach and attach hooks that call back
 * into the display. Much of the work is posted to MainQueue, so each test drains the queue and
 * then compares the whole journal order.
 */
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/FakeDisplayMonitors.h"
#include "webhost/ExternalDisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro {
namespace {

using testing::FakeDisplayMonitors;
using Monitor = platform::DisplayMonitors::Monitor;

// Every step of the display handling, in the order it happened.
using Journal = std::vector<std::string>;

// Each window is named after the monitor model it was made for, so journal lines show which window
// was made, shown, hidden or released.
class FakeWindow : public ExternalWindow {
public:
    FakeWindow(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {
        journal_.push_back("make " + name_);
    }
    ~FakeWindow() override { journal_.push_back("release " + name_); }
    GtkWidget* container() const override { return nullptr; }
    void showOn(const Monitor& monitor) override { journal_.push_back("show " + name_ + " on " + monitor.model); }
    void hide() override { journal_.push_back("hide " + name_); }

private:
    // A reference into the fixture's journal; the journal must outlive every window that writes to
    // it.
    Journal& journal_;
    std::string name_;
};

// The host as the display handling sees it: the video is attached where the window is.
struct DisplayFixture {
    FakeDisplayMonitors monitors;
    Journal journal;
    bool hasVideo = true;
    // Declared last, so it is destroyed first, and windows it releases can still write to journal.
    std::unique_ptr<ExternalDisplay> display;

    DisplayFixture() {
        platform::MainQueue::markMainThread();
        display = std::make_unique<ExternalDisplay>(ExternalDisplay::Environment{
            &monitors,
            [this](const Monitor& monitor) { return std::make_unique<FakeWindow>(journal, monitor.model); },
            [this] {
                journal.push_back("detach");
                display->enableScreenMirroring();
            },
            [this] {
                if (!hasVideo)
                    return;
                if (display->externalWindow()) {
                    journal.push_back("attach to external");
                    display->displayExternalScreen();
                } else {
                    journal.push_back("attach under page");
                    display->enableScreenMirroring();
                }
            }});
    }
};

// Of three monitors only one window is made, for Monitor 1, and it is not shown at once. Showing
// waits until the queued detach and attach have run.
TEST(ExternalDisplay, SecondMonitorAtLaunchGetsTheVideoAfterTheDetachHasRun) {
    DisplayFixture fixture;
    fixture.monitors.list = {FakeDisplayMonitors::monitor(0), FakeDisplayMonitors::monitor(1),
                             FakeDisplayMonitors::monitor(2)};
    fixture.display->checkForExistingScreenAndInitializeIfPresent();
    EXPECT_EQ(fixture.journal, Journal{"make Monitor 1"});
    EXPECT_FALSE(fixture.display->isShown());
    // After the drain the order is detach, attach, hide, then show, so the window is hidden before
    // it is shown.
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(fixture.journal, (Journal{"make Monitor 1", "detach", "attach to external", "hide Monitor 1",
                                        "show Monitor 1 on Monitor 1"}));
    EXPECT_TRUE(fixture.display->isShown());
}

TEST(ExternalDisplay, OneMonitorAtLaunchMakesNoWindow) {
    DisplayFixture fixture;
    fixture.monitors.list = {FakeDisplayMonitors::monitor(0)};
    fixture.display->checkForExistingScreenAndInitializeIfPresent();
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(fixture.journal.empty());
}

// The attach hook returns early without video, so the window is made and hidden but never shown.
TEST(ExternalDisplay, MonitorConnectedBeforeAnyVideoKeepsItsWindowHidden) {
    DisplayFixture fixture;
    fixture.hasVideo = false;
    fixture.display->setUpScreenConnectionNotificationHandlers();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_NE(fixture.display->externalWindow(), nullptr);
    EXPECT_FALSE(fixture.display->isShown());
    EXPECT_EQ(fixture.journal, (Journal{"make Monitor 1", "detach", "hide Monitor 1"}));
}

TEST(ExternalDisplay, ASecondConnectionWhileOneIsInUseChangesNothing) {
    DisplayFixture fixture;
    fixture.display->setUpScreenConnectionNotificationHandlers();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(platform::MainQueue::drain());
    fixture.journal.clear();
    // A second monitor connected while one is in use is ignored: no journal entry, and the
    // external screen stays Monitor 1.
    fixture.monitors.connect(FakeDisplayMonitors::monitor(2));
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(fixture.journal.empty());
    ASSERT_TRUE(fixture.display->externalScreen());
    EXPECT_EQ(fixture.display->externalScreen()->model, "Monitor 1");
}

TEST(ExternalDisplay, DisconnectingItsMonitorPutsTheVideoBackBeforeTheWindowIsReleased) {
    DisplayFixture fixture;
    fixture.display->setUpScreenConnectionNotificationHandlers();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(platform::MainQueue::drain());
    fixture.journal.clear();

    // The window and screen are cleared synchronously on disconnect, before any drain. The queued
    // hide, detach, reattach under the page and release then run in that order, so the video
    // leaves the window before it is destroyed.
    fixture.monitors.disconnect(FakeDisplayMonitors::monitor(1));
    EXPECT_EQ(fixture.display->externalWindow(), nullptr);
    EXPECT_FALSE(fixture.display->externalScreen());
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(fixture.journal, (Journal{"hide Monitor 1", "detach", "attach under page", "release Monitor 1"}));

    // A monitor connected afterwards gets a window of its own again.
    fixture.journal.clear();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(2));
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(fixture.journal.front(), "make Monitor 2");
}

TEST(ExternalDisplay, DisconnectingAnotherMonitorKeepsTheVideoWhereItIs) {
    DisplayFixture fixture;
    fixture.display->setUpScreenConnectionNotificationHandlers();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(1));
    // Both monitors connect before the drain, and by the rule above only Monitor 1 is used.
    // Disconnecting Monitor 2 therefore changes nothing.
    fixture.monitors.connect(FakeDisplayMonitors::monitor(2));
    ASSERT_TRUE(platform::MainQueue::drain());
    fixture.journal.clear();
    fixture.monitors.disconnect(FakeDisplayMonitors::monitor(2));
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(fixture.journal.empty());
    EXPECT_TRUE(fixture.display->isShown());
}

TEST(ExternalDisplay, AModeChangeOnlyLogs) {
    DisplayFixture fixture;
    platform::ScopedLogCapture logs;
    fixture.display->setUpScreenConnectionNotificationHandlers();
    fixture.monitors.connect(FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(platform::MainQueue::drain());
    fixture.journal.clear();
    // A mode change only writes a log line. The test expects the value 30000 to be logged as 30Hz
    // at the fake monitor's size.
    fixture.monitors.changeMode(FakeDisplayMonitors::monitor(1), 30000);
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(fixture.journal.empty());
    EXPECT_TRUE(logs.sink().contains("New external Screen Mode: 1920x1080@30Hz"));
}

// Without an external screen both calls return without journaling anything, even after the queue
// is drained.
TEST(ExternalDisplay, MirroringAndShowingWithoutAMonitorDoNothing) {
    DisplayFixture fixture;
    fixture.display->displayExternalScreen();
    fixture.display->enableScreenMirroring();
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(fixture.journal.empty());
}

} // namespace
} // namespace quro
