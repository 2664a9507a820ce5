// The dialog that says the application cannot start, and why.
//
// Threads: main thread only.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quro {

/// A modal error dialog "Quro cannot start" with `reason` below, over `parent` (null: on its own),
/// titled "Quro"; not yet shown. Its close button answers GTK_RESPONSE_CLOSE.
GtkWidget* newStartFailureDialog(GtkWindow* parent, const std::string& reason);

/// Before the application runs, where a display can be opened: shows the dialog on its own and
/// returns once it is closed, or once SIGTERM, SIGINT or SIGHUP asks the application to end.
/// Without a display, returns at once.
void showStartFailure(const std::string& reason);

} // namespace quro
