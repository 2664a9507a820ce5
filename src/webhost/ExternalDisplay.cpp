/*
 * Drives a second monitor for video. Monitor events from environment_.monitors create or drop one
 * external window, built by makeWindow. Each such change queues a main-queue task that runs the
 * host's detach and then its attach callback. externalWindow_ and externalScreen_ are set and
 * cleared together, shown_ follows the queued show and hide tasks, and the shared alive_ flag lets
 * queued tasks see that the object is gone.
 */
#include "webhost/ExternalDisplay.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <gtk/gtk.h>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";

class GtkExternalWindow final : public ExternalWindow {
public:
    GtkExternalWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), box_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
        // Takes a reference of our own on the toplevel so that the destructor's unref balances it
        // after gtk_widget_destroy.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), "Quro video");
        gtk_widget_set_name(window_, "external-display");
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show(box_);
        // Black behind letterboxed video.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "#external-display { background-color: black; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context keeps the provider, so the local reference can be dropped at once.
        g_object_unref(css);
    }

    ~GtkExternalWindow() override {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    GtkWidget* container() const override { return box_; }

    void showOn(const platform::DisplayMonitors::Monitor& monitor) override {
        GdkDisplay* display = gdk_display_get_default();
        GdkScreen* screen = display ? gdk_display_get_default_screen(display) : nullptr;
        int monitorIndex = -1;
        // Looks for the GDK index whose GdkMonitor pointer equals monitor.id; with no match the
        // index stays -1.
        for (int index = 0; display && index < gdk_display_get_n_monitors(display); ++index)
            if (gdk_display_get_monitor(display, index) == monitor.id)
                monitorIndex = index;
        // Position and size are set before showing, so that the plain fullscreen fallback still
        // lands on the target monitor.
        gtk_window_move(GTK_WINDOW(window_), monitor.x, monitor.y);
        gtk_window_set_default_size(GTK_WINDOW(window_), monitor.width, monitor.height);
        gtk_widget_show(window_);
        if (screen && monitorIndex >= 0)
            gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), screen, monitorIndex);
        else
            gtk_window_fullscreen(GTK_WINDOW(window_));
    }

    void hide() override { gtk_widget_hide(window_); }

private:
    GtkWidget* window_;
    GtkWidget* box_;
};

} // namespace

std::unique_ptr<ExternalWindow> makeGtkExternalWindow(const platform::DisplayMonitors::Monitor&) {
    return std::make_unique<GtkExternalWindow>();
}

ExternalDisplay::ExternalDisplay(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.makeWindow)
        environment_.makeWindow = makeGtkExternalWindow;
}

ExternalDisplay::~ExternalDisplay() {
    *alive_ = false;
    // Clears the observer, whose callback also captures this, so that no monitor event reaches a
    // destroyed object.
    if (environment_.monitors)
        environment_.monitors->setObserver(nullptr);
}

void ExternalDisplay::checkForExistingScreenAndInitializeIfPresent() {
    if (!environment_.monitors)
        return;
    const auto monitors = environment_.monitors->monitors();
    // Index 0 counts as the main monitor; only the second entry is used and any further ones are
    // ignored.
    if (monitors.size() > 1)
        initializeExternalScreen(monitors[1]);
}

void ExternalDisplay::setUpScreenConnectionNotificationHandlers() {
    if (!environment_.monitors)
        return;
    environment_.monitors->setObserver(
        [this](platform::DisplayMonitors::Change change, const platform::DisplayMonitors::Monitor& monitor) {
            switch (change) {
            case platform::DisplayMonitors::Change::connected:
                handleScreenDidConnect(monitor);
                break;
            case platform::DisplayMonitors::Change::disconnected:
                handleScreenDidDisconnect(monitor);
                break;
            case platform::DisplayMonitors::Change::modeChanged:
                handleScreenModeDidChange(monitor);
                break;
            }
        });
}

void ExternalDisplay::handleScreenDidConnect(const platform::DisplayMonitors::Monitor& screen) {
    initializeExternalScreen(screen);
}

void ExternalDisplay::handleScreenDidDisconnect(const platform::DisplayMonitors::Monitor& screen) {
    // Only the monitor that holds the window counts; a disconnection of any other monitor returns
    // here.
    if (!externalWindow_ || !externalScreen_ || externalScreen_->id != screen.id)
        return;
    externalWindow_->hide();
    shown_ = false;
    // The window moves into a local and is handed to the queued move, so it is destroyed only
    // after the video has been re-attached.
    auto released = std::move(externalWindow_);
    externalWindow_.reset();
    externalScreen_.reset();
    movePlayerView(std::move(released));
}

void ExternalDisplay::handleScreenModeDidChange(const platform::DisplayMonitors::Monitor& screen) {
    log("New external Screen Mode: " + screen.modeText(), kCategory);
}

void ExternalDisplay::initializeExternalScreen(const platform::DisplayMonitors::Monitor& screen) {
    // At most one external window exists; another connected monitor is ignored until the first one
    // disconnects.
    if (externalWindow_)
        return;
    externalWindow_ = environment_.makeWindow(screen);
    externalScreen_ = screen;
    movePlayerView(nullptr);
}

void ExternalDisplay::movePlayerView(std::shared_ptr<ExternalWindow> keepAlive) {
    // The task holds keepAlive until both host callbacks have run, and detach always runs before
    // attach.
    platform::MainQueue::async([this, alive = alive_, keepAlive = std::move(keepAlive)]() mutable {
        if (!*alive)
            return;
        if (environment_.detachPlayerViewNow)
            environment_.detachPlayerViewNow();
        if (environment_.attachPlayerView)
            environment_.attachPlayerView();
        keepAlive.reset();
    });
}

void ExternalDisplay::displayExternalScreen() {
    if (!externalScreen_)
        return;
    platform::MainQueue::async([this, alive = alive_] {
        // Checked again inside the task, because a disconnection can clear the window between
        // queueing and running.
        if (!*alive || !externalWindow_ || !externalScreen_)
            return;
        externalWindow_->showOn(*externalScreen_);
        shown_ = true;
    });
}

void ExternalDisplay::enableScreenMirroring() {
    if (!externalScreen_)
        return;
    platform::MainQueue::async([this, alive = alive_] {
        if (!*alive || !externalWindow_)
            return;
        externalWindow_->hide();
        shown_ = false;
    });
}

} // namespace quro
