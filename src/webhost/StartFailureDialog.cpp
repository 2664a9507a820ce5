/*
 * Builds the modal error dialog that says why the application cannot start. showStartFailure runs
 * it in its own loop, lets termination signals close it, and tears it down before it returns.
 */
#include "webhost/StartFailureDialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <vector>

namespace quro {

GtkWidget* newStartFailureDialog(GtkWindow* parent, const std::string& reason) {
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "Quro cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quro");
    return dialog;
}

void showStartFailure(const std::string& reason) {
    // The null argument pointers mean GTK reads no command line. A false result means GTK could
    // not start, for example without a display.
    if (!gtk_init_check(nullptr, nullptr))
        return;
    GtkWidget* dialog = newStartFailureDialog(nullptr, reason);
    // The session's or the terminal's request to end closes it as its close button does.
    std::vector<guint> signalSources;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        signalSources.push_back(g_unix_signal_add(signal, +[](gpointer shown) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_DELETE_EVENT);
            // The source stays until it is removed below, so a repeated signal only repeats the
            // response.
            return G_SOURCE_CONTINUE;
        }, dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The sources are removed before the destroy, so a late signal cannot reach a dialog that is
    // gone.
    for (const auto source : signalSources)
        g_source_remove(source);
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

} // namespace quro
