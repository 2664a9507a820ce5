/*
 * Checks PageCrashRecovery against a page built from lambdas over fixture fields: whether a web
 * view exists, whether the page is empty (an empty title), reload, load the start URL, and whether
 * the app is active. After start(), a periodic check on the manual scheduler arms once the page
 * has been seen non-empty. When the check is armed and the page is empty again, it logs, reloads
 * and disarms. A committed document disarms the check until the page is seen again. reloadWebView
 * loads the start URL 500ms later if the page is still empty. A terminated content process reloads
 * at once when the app is active; otherwise it sets reloadOnResume for ensurePageOnStart.
 */
#include "webhost/PageCrashRecovery.h"

#include "platform/Log.h"
#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// A page whose title the test sets; reloads and start-URL loads are counted.
class PageCrashRecoveryTest : public ::testing::Test {
protected:
    // Each lambda captures `this`, so the recovery object reads the fixture's fields live while
    // the test changes them.
    PageCrashRecovery::Page page() {
        return PageCrashRecovery::Page{
            [this] { return hasWebView; },
            [this] { return title.empty(); },
            [this] { ++reloads; },
            [this] { ++startLoads; },
            [this] { return active; },
        };
    }

    platform::ManualScheduler scheduler;
    // Held as a member, so log lines are captured for the whole test.
    platform::ScopedLogCapture logs;
    bool hasWebView = true;
    bool active = true;
    std::string title;
    int reloads = 0;
    int startLoads = 0;
};

TEST_F(PageCrashRecoveryTest, AnEmptyPageIsReloadedOnlyAfterItWasOnceShown) {
    PageCrashRecovery recovery(page(), scheduler);
    recovery.start();
    // The title is empty from the start, so the check never arms and 5000ms pass without a reload.
    scheduler.advance(5000ms);
    EXPECT_EQ(reloads, 0) << "a page never shown does not count as crashed";

    // The page is seen with a title, which arms the check within the next second.
    title = "Quro";
    scheduler.advance(1000ms);
    EXPECT_TRUE(recovery.isArmed());
    // Armed and empty again: the page is reloaded once and the check disarms.
    title.clear();
    scheduler.advance(1000ms);
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(recovery.isArmed());
    EXPECT_TRUE(logs.sink().contains("WkWebView crash detected, recovering... "));

    scheduler.advance(5000ms);
    EXPECT_EQ(reloads, 1) << "disarmed until the page is seen again";
}

TEST_F(PageCrashRecoveryTest, ANewDocumentWithoutItsTitleYetIsNoCrashUntilItWasSeen) {
    PageCrashRecovery recovery(page(), scheduler);
    recovery.start();
    title = "Quro";
    scheduler.advance(1000ms);
    ASSERT_TRUE(recovery.isArmed());

    // Another address commits: its document has no title until its head is read.
    recovery.documentCommitted();
    title.clear();
    scheduler.advance(3000ms);
    EXPECT_EQ(reloads, 0) << "a reload would put the address before it back";
    EXPECT_EQ(startLoads, 0);
    EXPECT_FALSE(logs.sink().contains("WkWebView crash detected, recovering... "));

    // Seen with its title, then empty: that is a page gone.
    title = "Quro";
    scheduler.advance(1000ms);
    title.clear();
    scheduler.advance(1000ms);
    EXPECT_EQ(reloads, 1);
}

TEST_F(PageCrashRecoveryTest, AReloadThatLeavesThePageEmptyLoadsTheStartURLHalfASecondLater) {
    PageCrashRecovery recovery(page(), scheduler);
    recovery.reloadWebView();
    // The follow-up fires at exactly 500ms: nothing at 499ms, one start-URL load at 500ms.
    scheduler.advance(499ms);
    EXPECT_EQ(startLoads, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(startLoads, 1);

    // The title is set before the 500ms check, so the second reload needs no start URL.
    title = "Quro";
    recovery.reloadWebView();
    scheduler.advance(500ms);
    EXPECT_EQ(startLoads, 1) << "a page that came back needs no start URL";
}

TEST_F(PageCrashRecoveryTest, ATerminatedProcessReloadsNowWhenActiveAndOnResumeOtherwise) {
    PageCrashRecovery recovery(page(), scheduler);
    recovery.webContentProcessDidTerminate();
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(logs.sink().contains("WKWebView Process Terminated. Attempting to Recover."));

    // The app is inactive, so termination only sets reloadOnResume; ensurePageOnStart then reloads
    // and clears the flag.
    title = "Quro";
    active = false;
    recovery.webContentProcessDidTerminate();
    EXPECT_EQ(reloads, 1);
    EXPECT_TRUE(recovery.reloadOnResume());
    recovery.ensurePageOnStart();
    EXPECT_EQ(reloads, 2);
    EXPECT_FALSE(recovery.reloadOnResume());
    // With the flag cleared and the title set, a later start reloads nothing.
    recovery.ensurePageOnStart();
    EXPECT_EQ(reloads, 2) << "a shown page is not reloaded again on resume";
}

TEST_F(PageCrashRecoveryTest, NothingHappensWithoutAWebViewOrAfterDestruction) {
    // With no web view, reloadWebView and ensurePageOnStart do nothing, so the count stays 0.
    hasWebView = false;
    {
        PageCrashRecovery recovery(page(), scheduler);
        recovery.reloadWebView();
        recovery.ensurePageOnStart();
        EXPECT_EQ(reloads, 0);
        hasWebView = true;
        recovery.start();
        // This reload is the single one counted below. After the object is destroyed, neither its
        // periodic check nor its 500ms start-URL load runs, although the page is empty for 10s.
        recovery.reloadWebView();
    }
    title.clear();
    scheduler.advance(10s);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(startLoads, 0);
}

} // namespace
} // namespace quro
