// The screen's automatic dimming: whether the desktop may blank or lock the screen when the user
// is idle. The native player keeps the screen on while a video plays.
#pragma once

namespace quro {

class ScreenDimming {
public:
    virtual ~ScreenDimming() = default;

    /// True lets the screen dim again; false keeps it on until the next call with true. Repeated
    /// calls with the same value change nothing. Main thread, unless an implementation says otherwise.
    virtual void setAutomaticDimming(bool enabled) = 0;
};

} // namespace quro
