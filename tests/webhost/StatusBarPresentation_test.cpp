/*
 * Tests StatusBarPresentation, which keeps whether the status bar is hidden and its style, and
 * reports them to a callback as a (hidden, style) pair. The Recorded fixture collects those pairs,
 * so each test checks both the reports made and the final prefersStatusBarHidden.
 */
#include "webhost/StatusBarPresentation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quro {
namespace {

using Shown = std::pair<bool, std::int64_t>;

struct Recorded {
    std::vector<Shown> shown;
    StatusBarPresentation bar{[this](bool hidden, std::int64_t style) { shown.emplace_back(hidden, style); }};
};

TEST(StatusBarPresentation, StartsShownWithLightContent) {
    Recorded recorded;
    EXPECT_FALSE(recorded.bar.prefersStatusBarHidden());
    EXPECT_EQ(recorded.bar.preferredStatusBarStyle(), StatusBarPresentation::kStyleLightContent);
    recorded.bar.setStatusBarColor(true);
    recorded.bar.initializeStatusBar();
    // setStatusBarColor(true) reports style 0, then initializeStatusBar reports {false, 1}, the
    // starting style, again.
    EXPECT_EQ(recorded.shown, (std::vector<Shown>{{false, 0}, {false, 1}}));
}

TEST(StatusBarPresentation, ShowsAgainOnlyWhatChanges) {
    struct Case {
        const char* name;
        std::function<void(StatusBarPresentation&)> steps;
        std::vector<Shown> shown;
        bool hiddenAfter;
    };
    // A repeated hide or a show while shown reports nothing. setStatusBarColor reports each time,
    // 0 for true and 1 for false, even when the style was already 1. The chosen style carries into
    // later hide reports.
    const Case cases[] = {
        {"hide", [](auto& bar) { bar.hideStatusBar(); }, {{true, 1}}, true},
        {"hide twice", [](auto& bar) { bar.hideStatusBar(); bar.hideStatusBar(); }, {{true, 1}}, true},
        {"show while shown", [](auto& bar) { bar.showStatusBar(); }, {}, false},
        {"hide then show", [](auto& bar) { bar.hideStatusBar(); bar.showStatusBar(); }, {{true, 1}, {false, 1}}, false},
        {"light bar", [](auto& bar) { bar.setStatusBarColor(true); }, {{false, 0}}, false},
        {"dark bar", [](auto& bar) { bar.setStatusBarColor(false); }, {{false, 1}}, false},
        {"light bar, hidden", [](auto& bar) { bar.setStatusBarColor(true); bar.hideStatusBar(); },
         {{false, 0}, {true, 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        c.steps(recorded.bar);
        EXPECT_EQ(recorded.shown, c.shown);
        EXPECT_EQ(recorded.bar.prefersStatusBarHidden(), c.hiddenAfter);
    }
}

} // namespace
} // namespace quro
