// This process's desktop entry in the user's applications folder, named after its application id
// (ApplicationInstance), so that each data folder has its own entry, and its actions and links start
// (or reach) the instance of that folder: every Exec line runs this executable and keeps a
// non-default data folder ("--data-dir DIR").
//
// Threads: main thread (it writes a file).
#pragma once

#include "platform/DesktopEntry.h"
#include "webhost/AppShortcut.h"

#include <filesystem>
#include <vector>

namespace quro {

class ApplicationDesktopEntry {
public:
    static platform::DesktopEntry forThisProcess();

    /// Rewrites the entry in `folder` with `shortcuts` as its actions (by "Label" and "Id"); a
    /// failure is logged.
    static void install(const std::vector<AppShortcut>& shortcuts,
                        const std::filesystem::path& folder = platform::DesktopEntry::userApplicationsFolder());

    /// Writes the entry, without actions, when there is none yet: the page's next "shortcuts"
    /// adds them.
    static void installIfAbsent(const std::filesystem::path& folder = platform::DesktopEntry::userApplicationsFolder());
};

} // namespace quro
