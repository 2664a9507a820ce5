// The certificate question as the desktop shows it: a modal dialog of the main window (transient
// for it, so that window managers give it no minimise or maximise and keep it above its window),
// "Cancel" (the default and focused, taken by Return and Escape) and "OK", which a person must
// choose (a click, or Return once the focus is on it). Main thread only.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quro {

/// Shows the question over `parent` (when null, over the application's active window) and
/// answers once, true for "OK"; closing the dialog answers false. Returns the dialog, which
/// destroys itself once answered.
GtkWidget* presentCertificateTrustDialog(GtkWindow* parent, const std::string& title, const std::string& message,
                                         std::function<void(bool accepted)> answer);

} // namespace quro
