// Whether the application is active (its window has the focus), readable from any thread without
// waiting on the main queue.
#pragma once

namespace quro::platform {

class ApplicationActivity {
public:
    /// True until the application says otherwise.
    static bool isActive();
    /// The application tells its state here, from the main thread.
    static void setActive(bool active);
};

} // namespace quro::platform
