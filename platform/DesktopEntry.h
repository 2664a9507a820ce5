// The application's desktop entry: how the desktop starts it, the quick actions it offers in its
// launcher menu ("Actions="), and the "quro:" links it opens (x-scheme-handler/quro).
//
//     DesktopEntry entry{"org.quro.client", "/usr/bin/quro", {}};
//     entry.install(folder, {{"Play my music", "music"}});   // folder/org.quro.client.desktop
//
// Each action runs the program with the arguments and "--shortcut ID"; the id is quoted as the
// Desktop Entry format asks, so any text reaches the program as one argument, unchanged. An
// action whose title or id holds a control character cannot be written and is left out (logged).
// Action keys are "shortcut0", "shortcut1", ... in the given order; the ids never name a group.
//
// Threads: any thread; each install replaces the file atomically.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quro::platform {

struct DesktopAction {
    std::string title;
    std::string id;
};

class DesktopEntry {
public:
    /// `applicationId` names the file; `program` is what runs; `arguments` go before every other
    /// argument (such as "--data-dir DIR"); `iconName` is the icon theme's name of its icon (none
    /// when empty).
    DesktopEntry(std::string applicationId, std::string program, std::vector<std::string> arguments,
                 std::string iconName = {});

    /// The file's name: the application id and ".desktop".
    std::string fileName() const { return applicationId_ + ".desktop"; }

    /// The entry's text with `actions`.
    std::string contents(const std::vector<DesktopAction>& actions) const;

    /// Writes the entry into `folder` (made when missing).
    std::error_code install(const std::filesystem::path& folder, const std::vector<DesktopAction>& actions) const;

    /// One argument of an Exec line: as it is when it needs no quoting, else between double quotes
    /// with '"', '`', '$' and '\' escaped; '%' doubled. Then escaped as a desktop-entry string
    /// ('\' doubled). Text with control characters has no such form: callers leave it out.
    static std::string execArgument(const std::string& argument);

    /// `$XDG_DATA_HOME/applications`, or `~/.local/share/applications`.
    static std::filesystem::path userApplicationsFolder();

private:
    std::string execLine(const std::vector<std::string>& extra) const;

    std::string applicationId_;
    std::string program_;
    std::vector<std::string> arguments_;
    std::string iconName_;
};

} // namespace quro::platform
