// The desktop's share dialog: what a share offers, and the targets a desktop has for it.
//
// Targets: copy the text and link to the clipboard; save the files into a chosen folder (an
// existing file there is never overwritten: "name-2.ext" and so on); open the files with another
// application (chosen among those for the first file's type); send by e-mail through the desktop
// portal, offered only where the portal answers. Main thread only.
#pragma once

#include "platform/EmailPortal.h"
#include "webhost/SocialSharingHandler.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quro {

/// The targets the dialog offers for `content`, in its order: "copy", "save", "open", "email".
std::vector<std::string> shareTargets(const ShareContent& content, bool emailAvailable);

/// The e-mail for `content`: its subject, its text and link as the body, its files attached.
platform::EmailPortal::Message shareEmail(const ShareContent& content);

/// Copies `files` into `folder` under their own names, never over an existing file; answers the
/// paths written (a file that cannot be copied is left out).
std::vector<std::filesystem::path> saveSharedFiles(const std::vector<SharedFile>& files,
                                                   const std::filesystem::path& folder);

/// Shows the dialog over `parent`; `onClosed` runs once when it closes. `portal` may be null.
void presentShareDialog(GtkWindow* parent, const ShareContent& content, platform::EmailPortal* portal,
                        std::function<void(SocialSharingHandler::Outcome)> onClosed);

} // namespace quro
