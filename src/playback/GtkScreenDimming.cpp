/*
 * Keeps or releases one GTK idle inhibition, doing all GTK work on the main thread. The object
 * owns a shared Inhibition that every task captures, so a release posted by the destructor still
 * finds it after the object is gone.
 */
#include "playback/GtkScreenDimming.h"

#include "platform/MainQueue.h"

#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace quro {

struct GtkScreenDimming::Inhibition {
    /// The application that holds the inhibition, referenced while it does.
    GtkApplication* application = nullptr;
    unsigned cookie = 0;

    // Uninhibits with the stored cookie, then drops the reference taken when inhibiting; a second
    // release does nothing.
    void release() {
        if (!application)
            return;
        gtk_application_uninhibit(application, cookie);
        g_object_unref(application);
        application = nullptr;
        cookie = 0;
    }

    void keepScreenOn() {
        if (application)
            return;
        GApplication* running = g_application_get_default();
        // Only a registered GtkApplication can inhibit; otherwise the request is dropped.
        if (!running || !GTK_IS_APPLICATION(running) || !g_application_get_is_registered(running))
            return;
        GtkApplication* candidate = GTK_APPLICATION(running);
        const unsigned inhibitCookie = gtk_application_inhibit(
            candidate, gtk_application_get_active_window(candidate), GTK_APPLICATION_INHIBIT_IDLE, "Playing video");
        // A cookie of 0 means the session refused, so nothing is held and a later call may try
        // again.
        if (inhibitCookie == 0)
            return;
        application = GTK_APPLICATION(g_object_ref(candidate));
        cookie = inhibitCookie;
    }
};

namespace {

void onMainThread(std::function<void()> work) {
    // On the main thread the work runs at once and takes effect before the call returns.
    if (platform::MainQueue::isMainThread())
        work();
    else
        platform::MainQueue::async(std::move(work));
}

} // namespace

GtkScreenDimming::GtkScreenDimming() : inhibition_(std::make_shared<Inhibition>()) {}

GtkScreenDimming::~GtkScreenDimming() {
    onMainThread([inhibition = inhibition_] { inhibition->release(); });
}

void GtkScreenDimming::setAutomaticDimming(bool enabled) {
    onMainThread([inhibition = inhibition_, enabled] {
        // Enabling dimming lifts the inhibition, and disabling it keeps the screen on.
        if (enabled)
            inhibition->release();
        else
            inhibition->keepScreenOn();
    });
}

} // namespace quro
