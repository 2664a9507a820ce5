// Screen dimming through the running GtkApplication: keeping the screen on is an idle inhibition
// of the session (gtk_application_inhibit). Without a GtkApplication (tests, tools) nothing
// happens.
//
// Threads: GTK is touched only on the main thread. A call on another thread, and the release of
// the inhibition when the object goes away off the main thread, are posted to the main queue and
// take effect there.
#pragma once

#include "playback/ScreenDimming.h"

#include <memory>

namespace quro {

class GtkScreenDimming final : public ScreenDimming {
public:
    GtkScreenDimming();
    ~GtkScreenDimming() override;
    GtkScreenDimming(const GtkScreenDimming&) = delete;
    GtkScreenDimming& operator=(const GtkScreenDimming&) = delete;

    /// Any thread (see above).
    void setAutomaticDimming(bool enabled) override;

private:
    /// The inhibition; only the main thread reads or changes it.
    struct Inhibition;
    std::shared_ptr<Inhibition> inhibition_;
};

} // namespace quro
