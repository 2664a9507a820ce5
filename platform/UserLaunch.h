// Starting the user's own programs (a browser for a link, an application chosen to open a shared
// file) as the desktop would: with the file-creation mask the process started with, not the
// private one the data folder needs, so that what they save is not made ours alone; and with the
// signals that end a program unblocked and at their default action, whoever spawns them
// (EndSignals.h).
//
// Threads: main thread.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace quro::platform {

/// Opens `uris` with `application`; false when it did not start.
bool launchForUser(GAppInfo* application, const std::vector<std::string>& uris);

/// Opens `uri` with the desktop's program for its scheme; false when there is none or it did
/// not start.
bool launchDefaultForUser(const std::string& uri);

} // namespace quro::platform
