/*
 * Checks the guard that drops repeated pastes. The guard reads time through a clock function
 * passed to its constructor, so each case can replay a scripted list of paste times. A second test
 * checks which key and modifier combinations count as a paste.
 */
#include "webhost/PasteGuard.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <vector>

namespace quro {
namespace {

TEST(PasteGuard, LetsOnePasteThroughPerTenthOfASecond) {
    struct Case {
        const char* name;
        std::vector<double> times; // seconds since 2001-01-01
        std::vector<bool> pasted;
    };
    // Each allowed paste opens a 0.1 s window measured from its own time. The third case, for
    // example, drops 0.06 but allows 0.12, because 0.12 is still 0.12 s after the allowed paste at
    // 0.0. The last case expects the reference date itself to behave like an earlier paste.
    const std::vector<Case> cases = {
        {"the first paste goes ahead", {800'000'000.0}, {true}},
        {"a second paste 50 ms later is dropped", {800'000'000.0, 800'000'000.05}, {true, false}},
        {"a dropped paste does not extend the window",
         {800'000'000.0, 800'000'000.06, 800'000'000.12},
         {true, false, true}},
        {"pastes 0.1 s apart both go ahead", {800'000'000.0, 800'000'000.125}, {true, true}},
        {"within 0.1 s of the reference date itself", {0.05}, {false}},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // The clock closes over `next` by reference, and the loop below reuses that same variable,
        // so call n of allowPaste sees time c.times[n].
        PasteGuard guard([&] { return platform::Date{c.times[next]}; });
        std::vector<bool> pasted;
        ::testing::internal::CaptureStdout();
        for (next = 0; next < c.times.size(); ++next)
            pasted.push_back(guard.allowPaste());
        const std::string printed = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(pasted, c.pasted) << c.name;
        // Each dropped paste must print exactly one notice line, and an allowed one prints
        // nothing.
        std::string expected;
        for (bool went : c.pasted)
            if (!went)
                expected += "[MyWebview] Preventing double-paste\n";
        EXPECT_EQ(printed, expected) << c.name;
    }
}

TEST(PasteGuard, KnowsThePasteKeys) {
    struct Case {
        unsigned keyval;
        unsigned modifiers;
        bool paste;
    };
    // Ctrl+V counts with or without Shift, Num Lock (MOD2) is ignored, and Shift+Insert also
    // pastes. Adding Alt (MOD1) or using Ctrl+Insert does not.
    const std::vector<Case> cases = {
        {GDK_KEY_v, GDK_CONTROL_MASK, true},
        {GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true},
        {GDK_KEY_v, GDK_CONTROL_MASK | GDK_MOD2_MASK, true}, // Num Lock on
        {GDK_KEY_Insert, GDK_SHIFT_MASK, true},
        {GDK_KEY_v, 0, false},
        {GDK_KEY_v, GDK_CONTROL_MASK | GDK_MOD1_MASK, false},
        {GDK_KEY_c, GDK_CONTROL_MASK, false},
        {GDK_KEY_Insert, GDK_CONTROL_MASK, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPasteKey(c.keyval, c.modifiers), c.paste) << c.keyval << " with " << c.modifiers;
}

} // namespace
} // namespace quro
