// Screen dimming through the running GtkApplication: keeping the screen on is an idle inhibition
// of the session (gtk_application_inhibit). Without a GtkApplication (tests, tools) nothing
// happens.
#pragma once

#include "playback/ScreenDimming.h"

#include <memory>

typedef struct _GtkApplication GtkApplication;

namespace quro {

class GtkScreenDimming final : public ScreenDimming {
public:
    GtkScreenDimming() = default;
    ~GtkScreenDimming() override;
    GtkScreenDimming(const GtkScreenDimming&) = delete;
    GtkScreenDimming& operator=(const GtkScreenDimming&) = delete;

    void setAutomaticDimming(bool enabled) override;

private:
    /// The application that holds the inhibition, referenced while it does.
    GtkApplication* application_ = nullptr;
    unsigned cookie_ = 0;
};

} // namespace quro
