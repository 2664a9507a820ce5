#include "webhost/ApplicationDesktopEntry.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "webhost/ApplicationInstance.h"

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";

std::string executable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("quro") : path.string();
}

} // namespace

platform::DesktopEntry ApplicationDesktopEntry::forThisProcess() {
    const auto root = platform::DataRoot::path();
    const auto id = ApplicationInstance::applicationId(root, platform::DataRoot::defaultPath());
    std::vector<std::string> arguments;
    if (id != ApplicationInstance::applicationId(platform::DataRoot::defaultPath(), platform::DataRoot::defaultPath()))
        arguments = {"--data-dir", std::filesystem::absolute(root).lexically_normal().string()};
    return platform::DesktopEntry(id, executable(), std::move(arguments));
}

void ApplicationDesktopEntry::install(const std::vector<AppShortcut>& shortcuts, const std::filesystem::path& folder) {
    std::vector<platform::DesktopAction> actions;
    for (const auto& shortcut : shortcuts)
        actions.push_back({shortcut.Label, shortcut.Id});
    if (const auto error = forThisProcess().install(folder, actions))
        log("The quick actions could not be installed: " + error.message(), kCategory);
}

void ApplicationDesktopEntry::installIfAbsent(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder / forThisProcess().fileName(), error) && !error)
        install({}, folder);
}

} // namespace quro
