/*
 * Builds the certificate question as a GTK message dialog, connects its "response" signal to the
 * caller's answer, and shows it. The answer is held on the heap for as long as the signal handler
 * lives. The handler calls the answer at most once and then destroys the dialog; the destroy
 * notify frees the answer when the handler goes with the widget.
 */
#include "webhost/CertificateTrustDialog.h"

#include <gtk/gtk.h>

namespace quro {

namespace {

GtkWindow* activeApplicationWindow() {
    GApplication* application = g_application_get_default();
    // Null when there is no default application or it is not a GtkApplication; the dialog is then
    // centred on the screen instead of its parent.
    return application && GTK_IS_APPLICATION(application)
               ? gtk_application_get_active_window(GTK_APPLICATION(application))
               : nullptr;
}

} // namespace

GtkWidget* presentCertificateTrustDialog(GtkWindow* parent, const std::string& title, const std::string& message,
                                         std::function<void(bool accepted)> answer) {
    if (!parent)
        parent = activeApplicationWindow();
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A fixed size and the dialog hint are what window managers read to leave out minimise and
    // maximise; the task bar lists the main window only.
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
    // Trusting is the answer that needs a deliberate choice: Return, like Escape, refuses.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* held = new std::function<void(bool)>(std::move(answer));
    // The unary + turns the captureless lambdas into plain function pointers, as G_CALLBACK and
    // the destroy notify need.
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                              auto* answer = static_cast<std::function<void(bool)>*>(data);
                              // Moved out and emptied before the call, so a later response calls
                              // nothing. Any response other than OK answers false, including
                              // closing the window.
                              if (*answer) {
                                  auto call = std::move(*answer);
                                  *answer = nullptr;
                                  call(response == GTK_RESPONSE_OK);
                              }
                              gtk_widget_destroy(GTK_WIDGET(self));
                          }),
                          held,
                          +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
    return dialog;
}

} // namespace quro
