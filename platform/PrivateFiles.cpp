#include "platform/PrivateFiles.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOpenToOthers = 077;

mode_t maskAtStart() {
    // Read before main, while the process has one thread: reading the mask means setting it.
    const mode_t mask = ::umask(kOpenToOthers);
    ::umask(mask);
    return mask;
}

const mode_t startMask = maskAtStart();

/// Takes group and other bits off the open entry `fd`; true when it changed.
bool tighten(int fd, const struct stat& info) {
    if ((info.st_mode & kOpenToOthers) == 0)
        return false;
    return ::fchmod(fd, info.st_mode & 07700 & ~kOpenToOthers) == 0;
}

} // namespace

void keepNewFilesPrivate() { ::umask(kOpenToOthers); }

mode_t userFileCreationMask() { return startMask; }

void restoreUserFileCreationMask() { ::umask(startMask); }

mode_t userFileMode() { return 0666 & ~startMask; }

bool createPrivateFolders(const fs::path& folder, std::error_code& error) {
    error.clear();
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0)
            break;
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        if (::mkdir(made->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            error = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

std::size_t makeTreePrivate(const fs::path& root) {
    std::size_t changed = 0;
    const uid_t self = ::geteuid();
    // Paths of folders still to visit; one folder is open at a time, however wide the tree.
    std::vector<std::string> folders{root.string()};
    bool atRoot = true;
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // The root may be a link the user chose; nothing below it is followed.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (atRoot ? 0 : O_NOFOLLOW));
        atRoot = false;
        if (fd < 0)
            continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_uid != self) {
            ::close(fd);
            continue;
        }
        // The folder first: once it is ours alone, nobody else can swap its entries for links.
        if (tighten(fd, info))
            ++changed;
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat child {};
            if (::fstatat(::dirfd(listing), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0 || child.st_uid != self ||
                S_ISLNK(child.st_mode))
                continue;
            if (S_ISDIR(child.st_mode)) {
                folders.push_back(folder + "/" + name);
            } else if ((child.st_mode & kOpenToOthers) != 0 &&
                       ::fchmodat(::dirfd(listing), name.c_str(), child.st_mode & 07700 & ~kOpenToOthers, 0) == 0) {
                ++changed;
            }
        }
        ::closedir(listing);
    }
    return changed;
}

} // namespace quro::platform
