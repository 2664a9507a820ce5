/*
 * Drops a paste that comes within 0.1 s of the last one let through, and tells which GDK key
 * combinations ask for a paste.
 */
#include "webhost/PasteGuard.h"

#include <gdk/gdk.h>

#include <cstdio>
#include <utility>

namespace quro {

PasteGuard::PasteGuard(Clock now) : now_(std::move(now)) {}

bool PasteGuard::allowPaste() {
    const double now = now_().secondsSinceReferenceDate;
    // Only an allowed paste moves the timestamp. Example: allowed at 10.00, then 10.05 is dropped,
    // 10.12 is allowed. A clock that went backwards gives a negative gap, which is also dropped.
    if (now - lastPasteTimestamp_ < 0.1) {
        std::puts("[MyWebview] Preventing double-paste");
        std::fflush(stdout);
        return false;
    }
    lastPasteTimestamp_ = now;
    return true;
}

bool isPasteKey(unsigned keyval, unsigned modifiers) {
    // Other modifier bits, such as Caps Lock's, are masked out so they don't stop a match.
    const unsigned held = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
    switch (keyval) {
    case GDK_KEY_v:
    case GDK_KEY_V:
        // An exact match is required, so Ctrl+Alt+V is not a paste.
        return held == GDK_CONTROL_MASK || held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
        return held == GDK_SHIFT_MASK;
    default:
        return false;
    }
}

} // namespace quro
