/*
 * Keeps one process-wide data root behind a mutex, seeded from defaultPath and replaced by set;
 * path() and the folder getters make each missing folder privately on every call, ignoring
 * failures, except Documents, which is made only until a marker in the root records it.
 */
#include "platform/DataRoot.h"

#include "platform/NoDestructor.h"
#include "platform/PrivateFiles.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDocumentsMadeMarker = ".documents-made";

std::mutex rootMutex;
// Threads that outlive main() still build paths below it.
fs::path& rootSlot() {
    static NoDestructor<fs::path> root(DataRoot::defaultPath());
    return *root;
}

// Errors are dropped: the path comes back whether or not the folder exists.
fs::path ensured(const fs::path& folder) {
    std::error_code ignored;
    createPrivateFolders(folder, ignored);
    return folder;
}

} // namespace

fs::path DataRoot::defaultPath() {
    // A relative or empty XDG_DATA_HOME is skipped: with HOME=/home/a that gives
    // /home/a/.local/share/quro; with HOME unset too, /tmp/.local/share/quro.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "quro";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "quro";
}

void DataRoot::set(const fs::path& root) {
    std::lock_guard lock(rootMutex);
    // Stored absolute and normalized: "d/../data" with working folder /w becomes /w/data.
    rootSlot() = fs::absolute(root).lexically_normal();
}

fs::path DataRoot::path() {
    std::lock_guard lock(rootMutex);
    return ensured(rootSlot());
}

fs::path DataRoot::chosen() {
    std::lock_guard lock(rootMutex);
    return rootSlot();
}

fs::path DataRoot::documents() {
    const auto root = path();
    auto folder = root / "Documents";
    const auto marker = root / kDocumentsMadeMarker;
    std::error_code error;
    // When the marker cannot be checked, Documents counts as made and is not created.
    if (fs::exists(marker, error) || error)
        return folder;
    // First run under this root: Documents is made once, with the marker that says so. Made
    // again later it would come back empty, and the files it held would count as lost.
    if (createPrivateFolders(folder, error)) {
        // O_NOFOLLOW fails the open on a link at the marker's name; without a marker, the next
        // call makes Documents again.
        const int made = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
        if (made >= 0)
            ::close(made);
    }
    return folder;
}
fs::path DataRoot::library() { return ensured(path() / "Library"); }
// Goes through library(), so Library is made first.
fs::path DataRoot::caches() { return ensured(library() / "Caches"); }
fs::path DataRoot::tmp() { return ensured(path() / "tmp"); }
fs::path DataRoot::group() { return ensured(path() / "group"); }
fs::path DataRoot::webkit() { return ensured(path() / "webkit"); }

fs::path DataRoot::settingsFile() { return path() / "settings.json"; }
fs::path DataRoot::groupSettingsFile() { return group() / "settings.json"; }
fs::path DataRoot::trustFile() { return path() / "trust.json"; }
fs::path DataRoot::keychainFile() { return path() / "keychain.json"; }

} // namespace quro::platform
