/*
 * Maps GDK mouse buttons 8 and 9 to history steps; every other button gives None.
 */
#include "webhost/HistoryButtons.h"

namespace quro {

HistoryStep historyStepForButton(unsigned button) {
    switch (button) {
    case 8:
        return HistoryStep::Back;
    case 9:
        return HistoryStep::Forward;
    default:
        return HistoryStep::None;
    }
}

} // namespace quro
