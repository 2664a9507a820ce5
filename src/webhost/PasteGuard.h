// Lets one paste through per 0.1 s: a paste key and an input method (or a repeated key) may both
// deliver the same paste, which would put the clipboard into the page twice.
#pragma once

#include "platform/Date.h"

#include <functional>

namespace quro {

class PasteGuard {
public:
    using Clock = std::function<platform::Date()>;

    explicit PasteGuard(Clock now = &platform::Date::now);

    /// True when this paste may go ahead; it then becomes the last paste. Otherwise prints
    /// "[MyWebview] Preventing double-paste" to standard output.
    bool allowPaste();

    /// Seconds since 2001-01-01 of the last paste let through; 0 before the first.
    double lastPasteTimestamp() const { return lastPasteTimestamp_; }

private:
    Clock now_;
    double lastPasteTimestamp_ = 0;
};

/// Whether a key with these GDK key value and modifier bits asks for a paste (Ctrl+V,
/// Ctrl+Shift+V, Shift+Insert).
bool isPasteKey(unsigned keyval, unsigned modifiers);

} // namespace quro
