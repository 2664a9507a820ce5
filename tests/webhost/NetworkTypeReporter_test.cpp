/*
 * Checks NetworkTypeReporter, which writes navigator.connection.type and downlinkMax into the page
 * from the current reachability. It also calls window.AppHost.onNetworkChanged, but only when the
 * status differs from the last one it saw.
 */
#include "webhost/NetworkTypeReporter.h"

#include "support/CommaNumericLocale.h"
#include "support/FakeReachability.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using platform::NetworkStatus;

TEST(NetworkTypeReporter, SendsTheTypeAndDownlinkOfTheCurrentStatus) {
    // A comma-decimal locale is active for the whole test, so the expected numbers show that the
    // scripts do not follow the process locale.
    testing::CommaNumericLocale comma;
    struct Case {
        NetworkStatus status;
        std::optional<std::string> technology;
        std::vector<std::string> scripts;
    };
    const std::vector<Case> cases = {
        {platform::ReachableViaWiFi, std::nullopt,
         {R"(navigator.connection.type = "wifi";)", "navigator.connection.downlinkMax = 600;"}},
        {platform::NotReachable, std::nullopt,
         {R"(navigator.connection.type = "none";)", "navigator.connection.downlinkMax = 0;"}},
        {platform::ReachableViaWWAN, std::nullopt,
         {R"(navigator.connection.type = "cellular";)", "navigator.connection.downlinkMax = Infinity;"}},
        {platform::ReachableViaWWAN, std::string(platform::CTRadioAccessTechnologyLTE),
         {R"(navigator.connection.type = "cellular";)", "navigator.connection.downlinkMax = 100;"}},
        {static_cast<NetworkStatus>(7), std::nullopt,
         {R"(navigator.connection.type = "unknown";)", "navigator.connection.downlinkMax = Infinity;"}},
    };
    for (const auto& c : cases) {
        testing::RecordingPage page;
        testing::FakeReachability reachability;
        reachability.change(c.status, c.technology);
        NetworkTypeReporter(page, reachability).setConnectionProperties();
        EXPECT_EQ(page.scripts(), c.scripts) << c.status;
    }
}

TEST(NetworkTypeReporter, TellsThePageOfAChangeOnlyWhenTheStatusReallyChanged) {
    testing::RecordingPage page;
    testing::FakeReachability reachability;
    NetworkTypeReporter reporter(page, reachability);
    const std::string changed = "if(window.AppHost){window.AppHost.onNetworkChanged();}";
    struct Step {
        NetworkStatus status;
        bool reported;
    };
    // The reporter starts as if it had already seen NotReachable, so reporting NotReachable first
    // is no change.
    const std::vector<Step> steps = {
        {platform::NotReachable, false}, // the first status seen counts as 0 already
        {platform::ReachableViaWiFi, true},
        {platform::ReachableViaWiFi, false},
        {platform::ReachableViaWWAN, true},
        {platform::NotReachable, true},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        page.clear();
        reachability.change(steps[index].status);
        reporter.handleNetworkChanged();
        // Each call writes at least the two property scripts. A third script, the change notice,
        // appears only when the status really changed.
        ASSERT_GE(page.scripts().size(), 2u) << "step " << index;
        const auto scripts = page.scripts();
        EXPECT_EQ(scripts.size() == 3 && scripts.back() == changed, steps[index].reported) << "step " << index;
        EXPECT_EQ(reporter.lastNetworkStatus(), steps[index].status);
    }
}

} // namespace
} // namespace quro
