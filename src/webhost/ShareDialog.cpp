/*
 * Builds and runs the desktop share dialog for a ShareContent, together with the helpers it calls.
 * presentShareDialog puts a DialogState on the heap that both signal handlers read: the response
 * handler runs the chosen target, and the destroy handler reports the outcome once through
 * onClosed. Copy, Save and Open leave the dialog open, and Save and Open run their own modal
 * choosers; E-mail, Close and any other response destroy it. shareTargets decides which buttons
 * exist, shareEmail builds the portal message, and saveSharedFiles does the copying behind Save.
 */
#include "webhost/ShareDialog.h"

#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/UserLaunch.h"

#include <gtk/gtk.h>

#include <string>
#include <system_error>
#include <vector>

namespace quro {
namespace {

constexpr std::string_view kCategory = "SocialSharingHandler";

enum Response { kCopy = 1, kSave, kOpen, kEmail };

// Heap state shared by the dialog's signal handlers; outcome starts as closed and only a confirmed
// Open With launch raises it to handedToApplication, never back.
struct DialogState {
    ShareContent content;
    platform::EmailPortal* portal = nullptr;
    std::function<void(SocialSharingHandler::Outcome)> onClosed;
    SocialSharingHandler::Outcome outcome = SocialSharingHandler::Outcome::closed;
    GtkWidget* emailButton = nullptr;
};

// Runs a modal folder chooser and copies the share's files into the chosen folder; cancelling or
// getting no filename copies nothing, and the list of written paths is dropped here.
void saveInto(GtkWindow* parent, const ShareContent& content) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new("Save to folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "Cancel", GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT,
                                                     nullptr);
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            saveSharedFiles(content.files, folder);
            g_free(folder);
        }
    }
    gtk_widget_destroy(chooser);
}

// Offers applications for the first file's type only, then launches the pick with every file as a
// URI; answers true only when launchForUser does, and false on no files, cancel or no selection.
bool openWithApplication(GtkWindow* parent, const ShareContent& content) {
    if (content.files.empty())
        return false;
    GFile* first = g_file_new_for_path(content.files.front().path.c_str());
    GtkWidget* chooser = gtk_app_chooser_dialog_new(parent, GTK_DIALOG_MODAL, first);
    g_object_unref(first);
    bool launched = false;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_OK) {
        if (GAppInfo* application = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(chooser))) {
            std::vector<std::string> uris;
            for (const auto& file : content.files) {
                gchar* uri = g_filename_to_uri(file.path.c_str(), nullptr, nullptr);
                if (uri)
                    uris.emplace_back(uri);
                g_free(uri);
            }
            launched = platform::launchForUser(application, uris);
            g_object_unref(application);
        }
    }
    gtk_widget_destroy(chooser);
    return launched;
}

} // namespace

// Example: text "hi" with two files and email available gives copy, save, open, email; a share
// holding only a subject gives no copy, since plainText leaves the subject out.
std::vector<std::string> shareTargets(const ShareContent& content, bool emailAvailable) {
    std::vector<std::string> targets;
    if (!content.plainText().empty())
        targets.push_back("copy");
    if (!content.files.empty()) {
        targets.push_back("save");
        targets.push_back("open");
    }
    if (emailAvailable)
        targets.push_back("email");
    return targets;
}

platform::EmailPortal::Message shareEmail(const ShareContent& content) {
    platform::EmailPortal::Message message;
    message.subject = content.subject;
    if (const auto body = content.plainText(); !body.empty())
        message.body = body;
    for (const auto& file : content.files)
        message.attachments.push_back(file.path);
    return message;
}

std::vector<std::filesystem::path> saveSharedFiles(const std::vector<SharedFile>& files,
                                                   const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> written;
    for (const auto& file : files) {
        const auto stem = file.path.stem().string();
        const auto extension = file.path.extension().string();
        auto target = folder / file.path.filename();
        // Takes the first free name: with report.pdf and report-2.pdf present, the copy becomes
        // report-3.pdf. is_symlink also catches a dangling link, which exists reports as missing.
        for (int number = 2; std::filesystem::exists(target) || std::filesystem::is_symlink(target); ++number)
            target = folder / (stem + "-" + std::to_string(number) + extension);
        // copy_options::none makes copy_file fail rather than replace a file that appeared after
        // the name was picked; such a file is logged and skipped.
        std::error_code error;
        // A copy for the user, no longer ours alone: the mode their other files get.
        if (std::filesystem::copy_file(file.path, target, std::filesystem::copy_options::none, error)) {
            // The same error object is reused, so a failed permission change is not logged and the
            // file still counts as written.
            std::filesystem::permissions(target, static_cast<std::filesystem::perms>(platform::userFileMode()), error);
            written.push_back(target);
        } else
            log("Failed to save a shared file: " + error.message(), kCategory);
    }
    return written;
}

void presentShareDialog(GtkWindow* parent, const ShareContent& content, platform::EmailPortal* portal,
                        std::function<void(SocialSharingHandler::Outcome)> onClosed) {
    // The state is deleted by the notify of the destroy connection below; the response handler
    // borrows the same pointer.
    auto* state = new DialogState{content, portal, std::move(onClosed)};
    GtkWidget* dialog = gtk_dialog_new_with_buttons("Share", parent, GTK_DIALOG_DESTROY_WITH_PARENT, nullptr, nullptr);
    gtk_widget_set_name(dialog, "share-dialog");
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    std::string summary = content.plainText();
    for (const auto& file : content.files)
        summary += (summary.empty() ? "" : "\n") + file.path.filename().string();
    GtkWidget* label = gtk_label_new(summary.empty() ? "Nothing to share" : summary.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_container_add(GTK_CONTAINER(area), label);

    // Passing true always creates the E-mail button, so emailButton is never null below; whether
    // it shows is left to the portal.
    for (const auto& target : shareTargets(content, true)) {
        if (target == "copy")
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Copy", kCopy);
        else if (target == "save")
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Save…", kSave);
        else if (target == "open")
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Open With…", kOpen);
        else if (target == "email")
            state->emailButton = gtk_dialog_add_button(GTK_DIALOG(dialog), "E-mail…", kEmail);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_CLOSE);
    // E-mail shows once the portal has answered that it runs.
    gtk_widget_set_no_show_all(state->emailButton, TRUE);
    if (portal) {
        GtkWidget* button = state->emailButton;
        // The extra reference keeps the button alive if the dialog is destroyed before the portal
        // answers; the callback drops it. Without a portal the button never shows.
        g_object_ref(button);
        portal->whenSettled([button](bool available) {
            gtk_widget_set_visible(button, available);
            g_object_unref(button);
        });
    }

    // Copy, Save and Open break and keep the dialog open for another target; E-mail, Close and any
    // other response, such as closing the window, destroy it.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                         auto& state = *static_cast<DialogState*>(data);
                         GtkWindow* window = GTK_WINDOW(self);
                         switch (response) {
                         case kCopy: {
                             const auto text = state.content.plainText();
                             gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
                             break;
                         }
                         case kSave:
                             saveInto(window, state.content);
                             break;
                         case kOpen:
                             // Only a confirmed launch marks the share, so its staged files are
                             // kept for the application.
                             if (openWithApplication(window, state.content))
                                 state.outcome = SocialSharingHandler::Outcome::handedToApplication;
                             break;
                         case kEmail:
                             if (state.portal)
                                 state.portal->compose(shareEmail(state.content), [](bool sent) {
                                     if (!sent)
                                         log("The desktop portal did not open an e-mail", kCategory);
                                 });
                             // The portal holds the attachments open; the files may go.
                             gtk_widget_destroy(GTK_WIDGET(self));
                             return;
                         default:
                             gtk_widget_destroy(GTK_WIDGET(self));
                             return;
                         }
                     }),
                     state);
    // onClosed is moved out and cleared before it runs, so it fires once even if destroy comes
    // again; the notify passed below deletes the state when this handler is disconnected.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              auto& state = *static_cast<DialogState*>(data);
                              if (auto closed = std::move(state.onClosed)) {
                                  state.onClosed = nullptr;
                                  closed(state.outcome);
                              }
                          }),
                          state, +[](gpointer data, GClosure*) { delete static_cast<DialogState*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

} // namespace quro
