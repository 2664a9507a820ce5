/*
 * Feeds OutputPortTracker sequences of reports and checks what note returns for each one. A report
 * is the port in use plus every port with its availability. The tracker keeps state between calls,
 * so each case builds a fresh one and its answers depend on the reports before. reset is checked
 * on its own.
 */
#include "platform/OutputPortTracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quro::platform {
namespace {

using Change = SystemVolume::OutputChange;
using Ports = std::vector<OutputPortTracker::Port>;

// One call to note and the change it must return; an empty told means note must return nullopt.
struct Report {
    std::string active;
    Ports ports;
    std::optional<Change> told;
};

const Ports kBothThere = {{"speaker", true}, {"headphones", true}};
const Ports kHeadphonesOut = {{"speaker", true}, {"headphones", false}};

TEST(OutputPortTracker, TellsOnceWhenThePortInUseGoesAway) {
    const struct {
        const char* name;
        std::vector<Report> reports;
    } cases[] = {
        {"unplugged, server switches to the speaker",
         {{"headphones", kBothThere, {}}, {"speaker", kHeadphonesOut, Change::oldDeviceUnavailable},
          {"speaker", kHeadphonesOut, {}}}},
        {"unplugged, port kept in use",
         {{"headphones", kBothThere, {}}, {"headphones", kHeadphonesOut, Change::oldDeviceUnavailable},
          {"headphones", kHeadphonesOut, {}}, {"headphones", kBothThere, {}},
          {"headphones", kHeadphonesOut, Change::oldDeviceUnavailable}}},
        {"plugged in", {{"speaker", kHeadphonesOut, {}}, {"headphones", kBothThere, Change::newDeviceAvailable}}},
        {"port vanished", {{"headphones", kBothThere, {}}, {"speaker", {{"speaker", true}}, Change::oldDeviceUnavailable}}},
        {"nothing changes", {{"speaker", kBothThere, {}}, {"speaker", kBothThere, {}}}},
        {"first report of an unavailable port", {{"headphones", kHeadphonesOut, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputPortTracker tracker;
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            SCOPED_TRACE(i);
            // In the second case the same unplugged report gives oldDeviceUnavailable once, then
            // nothing, then nothing when the headphones return, and oldDeviceUnavailable again on
            // the next unplug.
            EXPECT_EQ(tracker.note(c.reports[i].active, c.reports[i].ports), c.reports[i].told);
        }
    }
}

TEST(OutputPortTracker, AnotherOutputStartsAfresh) {
    OutputPortTracker tracker;
    tracker.note("headphones", kBothThere);
    // Without reset the next report would repeat the second step of the first case and return
    // oldDeviceUnavailable; after it, that report is treated like a first one.
    tracker.reset();
    EXPECT_EQ(tracker.note("speaker", kHeadphonesOut), std::nullopt);
}

} // namespace
} // namespace quro::platform
