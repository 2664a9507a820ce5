// This process's desktop entry in the user's applications folder, named after its application id
// (ApplicationInstance), so that each data folder has its own entry, and its actions and links start
// (or reach) the instance of that folder: every Exec line runs this executable and keeps a
// non-default data folder ("--data-dir DIR"). Every entry names the application's icon, which is
// installed beside it, in the user's icon theme folder ("icons/hicolor/scalable/apps" next to the
// applications folder).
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

    /// The icon's name in the icon theme.
    static constexpr const char* kIconName = "org.quro.client";

    /// Where `install` puts the icon for the applications folder `folder`.
    static std::filesystem::path iconFile(const std::filesystem::path& folder);

    /// Rewrites the entry in `folder` with `shortcuts` as its actions (by "Label" and "Id"), and
    /// the icon where it is missing or differs; a failure is logged.
    static void install(const std::vector<AppShortcut>& shortcuts,
                        const std::filesystem::path& folder = platform::DesktopEntry::userApplicationsFolder());

    /// Writes the entry, without actions, when there is none yet: the page's next "shortcuts"
    /// adds them.
    static void installIfAbsent(const std::filesystem::path& folder = platform::DesktopEntry::userApplicationsFolder());
};

} // namespace quro
