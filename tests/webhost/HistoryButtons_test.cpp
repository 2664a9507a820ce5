/*
 * Checks historyStepForButton, which maps a mouse button number to a history step: 8 steps back, 9
 * steps forward, and every other number in the table, including 0 and 10, gives None.
 */
#include "webhost/HistoryButtons.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

TEST(HistoryButtons, OnlyTheMouseBackAndForwardButtonsStepTheHistory) {
    const struct {
        unsigned button;
        HistoryStep step;
    } cases[] = {
        {1, HistoryStep::None},    {2, HistoryStep::None},    {3, HistoryStep::None}, // left, middle, right
        {4, HistoryStep::None},    {5, HistoryStep::None},                            // the wheel
        {6, HistoryStep::None},    {7, HistoryStep::None},                            // the wheel sideways
        {8, HistoryStep::Back},    {9, HistoryStep::Forward},
        {10, HistoryStep::None},   {0, HistoryStep::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(historyStepForButton(c.button), c.step) << "button " << c.button;
}

} // namespace
} // namespace quro
