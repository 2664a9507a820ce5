#include "playback/GtkScreenDimming.h"

#include <gtk/gtk.h>

namespace quro {

GtkScreenDimming::~GtkScreenDimming() {
    if (application_) {
        gtk_application_uninhibit(application_, cookie_);
        g_object_unref(application_);
    }
}

void GtkScreenDimming::setAutomaticDimming(bool enabled) {
    if (enabled) {
        if (!application_)
            return;
        gtk_application_uninhibit(application_, cookie_);
        g_object_unref(application_);
        application_ = nullptr;
        cookie_ = 0;
        return;
    }
    if (application_)
        return;
    GApplication* running = g_application_get_default();
    if (!running || !GTK_IS_APPLICATION(running) || !g_application_get_is_registered(running))
        return;
    GtkApplication* application = GTK_APPLICATION(running);
    const unsigned cookie = gtk_application_inhibit(application, gtk_application_get_active_window(application),
                                                    GTK_APPLICATION_INHIBIT_IDLE, "Playing video");
    if (cookie == 0)
        return;
    application_ = GTK_APPLICATION(g_object_ref(application));
    cookie_ = cookie;
}

} // namespace quro
