// A second monitor that shows the playing video in a fullscreen window of its own while the page
// stays in the main window.
//
// At launch, with more than one monitor, the second one (index 1) gets a window, made hidden;
// a monitor connected later gets one when none exists (only one exists at a time). Making the
// window moves the player's video: the host's detach work runs to completion, then its attach,
// which shows the window (`displayExternalScreen`) and puts the video there. When that monitor goes
// away the window is hidden, forgotten, and the video moved back the same way under the page; the
// window is released only after the move, so the video never dies with it. A mode change logs
// "New external Screen Mode: <mode>". Disconnecting another monitor changes nothing.
//
// Main thread only; the moves and the show and hide steps run as main-queue tasks.
#pragma once

#include "platform/DisplayMonitors.h"

#include <functional>
#include <memory>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace quro {

/// The window on the external monitor.
class ExternalWindow {
public:
    virtual ~ExternalWindow() = default;
    /// The GtkBox the video goes into (its root view); null in fakes without a display.
    virtual GtkWidget* container() const = 0;
    /// Fullscreen on the monitor, neither scaled nor clipped.
    virtual void showOn(const platform::DisplayMonitors::Monitor& monitor) = 0;
    virtual void hide() = 0;
};

/// A GTK window made for `monitor`, not yet shown.
std::unique_ptr<ExternalWindow> makeGtkExternalWindow(const platform::DisplayMonitors::Monitor& monitor);

class ExternalDisplay {
public:
    struct Environment {
        /// Not owned; null: no monitors.
        platform::DisplayMonitors* monitors = nullptr;
        /// Empty: makeGtkExternalWindow.
        std::function<std::unique_ptr<ExternalWindow>(const platform::DisplayMonitors::Monitor&)> makeWindow;
        /// The host's detach work, done at once.
        std::function<void()> detachPlayerViewNow;
        std::function<void()> attachPlayerView;
    };

    explicit ExternalDisplay(Environment environment);
    ~ExternalDisplay();
    ExternalDisplay(const ExternalDisplay&) = delete;
    ExternalDisplay& operator=(const ExternalDisplay&) = delete;

    void checkForExistingScreenAndInitializeIfPresent();
    void setUpScreenConnectionNotificationHandlers();

    void handleScreenDidConnect(const platform::DisplayMonitors::Monitor& screen);
    void handleScreenDidDisconnect(const platform::DisplayMonitors::Monitor& screen);
    void handleScreenModeDidChange(const platform::DisplayMonitors::Monitor& screen);

    void initializeExternalScreen(const platform::DisplayMonitors::Monitor& screen);
    /// Shows the window on its monitor (main queue); nothing without an external monitor.
    void displayExternalScreen();
    /// Hides the window so the video shows in the main window only (main queue).
    void enableScreenMirroring();

    ExternalWindow* externalWindow() const { return externalWindow_.get(); }
    const std::optional<platform::DisplayMonitors::Monitor>& externalScreen() const { return externalScreen_; }
    /// Whether the window is shown (after `displayExternalScreen`, until mirroring or disconnection).
    bool isShown() const { return shown_; }

private:
    void movePlayerView(std::shared_ptr<ExternalWindow> keepAlive);

    Environment environment_;
    std::shared_ptr<ExternalWindow> externalWindow_;
    std::optional<platform::DisplayMonitors::Monitor> externalScreen_;
    bool shown_ = false;
    // Queued tasks hold this; it turns false when the display handling goes away.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro
