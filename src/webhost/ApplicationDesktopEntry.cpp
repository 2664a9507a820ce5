/*
 * Builds and writes this process's desktop entry and its icon. The entry's id and its Exec
 * arguments follow the data folder: a non-default folder gets its own hashed id and a "--data-dir"
 * argument. Installing writes the icon first, then the entry with the page's shortcuts as its
 * actions. Failures are only logged.
 */
#include "webhost/ApplicationDesktopEntry.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "webhost/ApplicationIcon.h"
#include "webhost/ApplicationInstance.h"

#include <fstream>
#include <iterator>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";

// Falls back to the bare program name when /proc/self/exe cannot be read.
std::string executable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("quro") : path.string();
}

std::error_code installIcon(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // An icon file that already equals the embedded SVG is left untouched, so repeated installs do
    // not rewrite it. A missing or unreadable file falls through to the write.
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == kApplicationIconSvg)
        return {};
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return error;
    return platform::writeFileAtomically(file, kApplicationIconSvg);
}

} // namespace

platform::DesktopEntry ApplicationDesktopEntry::forThisProcess() {
    const auto root = platform::DataRoot::path();
    const auto id = ApplicationInstance::applicationId(root, platform::DataRoot::defaultPath());
    std::vector<std::string> arguments;
    // A non-default folder is recognised by its id differing from the default folder's own id.
    // Only then does Exec carry the absolute, normalised folder: for example, a relative "q" run
    // from /srv gives "--data-dir /srv/q".
    if (id != ApplicationInstance::applicationId(platform::DataRoot::defaultPath(), platform::DataRoot::defaultPath()))
        arguments = {"--data-dir", std::filesystem::absolute(root).lexically_normal().string()};
    return platform::DesktopEntry(id, executable(), std::move(arguments), kIconName);
}

std::filesystem::path ApplicationDesktopEntry::iconFile(const std::filesystem::path& folder) {
    // For example, ".../share/applications" gives
    // ".../share/icons/hicolor/scalable/apps/org.quro.client.svg".
    return folder.parent_path() / "icons/hicolor/scalable/apps" / (std::string(kIconName) + ".svg");
}

void ApplicationDesktopEntry::install(const std::vector<AppShortcut>& shortcuts, const std::filesystem::path& folder) {
    std::vector<platform::DesktopAction> actions;
    for (const auto& shortcut : shortcuts)
        actions.push_back({shortcut.Label, shortcut.Id});
    // The icon goes in before the entry, and a failed icon does not stop the entry from being
    // written.
    if (const auto error = installIcon(iconFile(folder)))
        log("The application's icon could not be installed: " + error.message(), kCategory);
    if (const auto error = forThisProcess().install(folder, actions))
        log("The quick actions could not be installed: " + error.message(), kCategory);
}

void ApplicationDesktopEntry::installIfAbsent(const std::filesystem::path& folder) {
    std::error_code error;
    // The entry is written only when it is known to be absent. An error while checking skips the
    // write, so an existing entry that holds actions is not replaced by one without them.
    if (!std::filesystem::exists(folder / forThisProcess().fileName(), error) && !error)
        install({}, folder);
}

} // namespace quro
