// The mouse's back and forward buttons (X buttons 8 and 9). WebKit hands them to the page as
// presses of no button the page can tell apart, so the host takes them and steps the web view's
// history itself, as a desktop browser does; the page hears of it as of any history step.
#pragma once

namespace quro {

enum class HistoryStep { None, Back, Forward };

/// The history step a mouse button (GDK's button number) asks for.
HistoryStep historyStepForButton(unsigned button);

} // namespace quro
