#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

/// Whether the group `gid` holds us alone: our primary group, named as our account, with no
/// other member. Under a umask of 002 (Debian's private user groups) our own folders are
/// group-writable, and that opens them to no one.
bool isOurPrivateGroup(gid_t gid) {
    std::vector<char> buffer(16384);
    passwd account{};
    passwd* foundAccount = nullptr;
    if (::getpwuid_r(::geteuid(), &account, buffer.data(), buffer.size(), &foundAccount) != 0 || !foundAccount ||
        !account.pw_name || account.pw_gid != gid)
        return false;
    const std::string name = account.pw_name;
    std::vector<char> groupBuffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &found) != 0 || !found ||
        !entry.gr_name || name != entry.gr_name)
        return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (name != *member)
            return false;
    return true;
}

/// Whether an account other than ours (or the system's) can write into what `info` describes.
bool writableByOthers(const struct stat& info) {
    if ((info.st_mode & S_IWOTH) != 0)
        return true;
    return (info.st_mode & S_IWGRP) != 0 && !isOurPrivateGroup(info.st_gid);
}

std::string accountName(uid_t account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(account);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string belongsToAnother(const fs::path& path, uid_t owner) {
    return path.string() + " belongs to another account (" + accountName(owner) + ")";
}

std::string othersCanWrite(const fs::path& path, mode_t mode) {
    return "other accounts can write into " + path.string() + " (mode " + modeText(mode) + ")";
}

/// Whether what `owner` holds is as safe as what we hold: ours, or the system's.
bool trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

/// Why others could move or swap what the folder `folder` holds; empty when it is missing.
std::string holderProblem(const fs::path& folder) {
    struct stat link {};
    if (::lstat(folder.c_str(), &link) != 0)
        return {};
    if (!trusted(link.st_uid))
        return belongsToAnother(folder, link.st_uid);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    if (!trusted(info.st_uid))
        return belongsToAnother(folder, info.st_uid);
    if (writableByOthers(info) && (info.st_mode & S_ISVTX) == 0)
        return othersCanWrite(folder, info.st_mode);
    return {};
}

void addFoldersAbove(const fs::path& path, std::vector<fs::path>& folders) {
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        folders.push_back(at);
        if (at == at.parent_path())
            break;
    }
}

/// Takes group and other bits off the open entry `fd`; true when it changed.
bool tighten(int fd, const struct stat& info) {
    if ((info.st_mode & kOpenToOthers) == 0)
        return false;
    return ::fchmod(fd, info.st_mode & 07700 & ~kOpenToOthers) == 0;
}

/// What a walk does after an entry: goes on (into it, when it is a folder), passes it by, or ends.
enum class Step { goOn, skip, stop };

/// Visits the tree below `root`, one folder open at a time however wide the tree, following no link
/// below the root. `enter(fd, info)` is asked of each folder before its entries are listed (false:
/// its entries are passed by); `visit(folderFd, name, path, child)` is told each entry, not
/// following it when it is a link.
template <typename Enter, typename Visit>
void walkTree(const fs::path& root, Enter enter, Visit visit) {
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
        if (::fstat(fd, &info) != 0 || !enter(fd, info)) {
            ::close(fd);
            continue;
        }
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            continue;
        }
        Step step = Step::goOn;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat child {};
            if (::fstatat(::dirfd(listing), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string path = folder + "/" + name;
            step = visit(::dirfd(listing), name, path, child);
            if (step == Step::stop)
                break;
            if (step == Step::goOn && S_ISDIR(child.st_mode))
                folders.push_back(path);
        }
        ::closedir(listing);
        if (step == Step::stop)
            return;
    }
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

std::string whyOthersCanChange(const fs::path& root) {
    std::error_code error;
    fs::path folder = fs::absolute(root, error).lexically_normal();
    if (error)
        return "its path " + root.string() + " cannot be read: " + error.message();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && !trusted(link.st_uid))
        return belongsToAnother(folder, link.st_uid);
    if (struct stat info {}; ::stat(folder.c_str(), &info) == 0) {
        if (info.st_uid != ::geteuid())
            return belongsToAnother(folder, info.st_uid);
        if (writableByOthers(info))
            return othersCanWrite(folder, info.st_mode);
    }
    std::vector<fs::path> holders;
    addFoldersAbove(folder, holders);
    if (const auto resolved = fs::weakly_canonical(folder, error); !error && resolved != folder)
        addFoldersAbove(resolved, holders);
    for (const auto& holder : holders)
        if (auto problem = holderProblem(holder); !problem.empty())
            return problem;
    return {};
}

std::string whyOthersCanChangeBelow(const fs::path& root) {
    std::string problem;
    walkTree(
        root, [](int, const struct stat&) { return true; },
        [&](int, const std::string&, const std::string& path, const struct stat& child) {
            if (!trusted(child.st_uid))
                problem = belongsToAnother(path, child.st_uid);
            else if ((S_ISDIR(child.st_mode) || S_ISREG(child.st_mode)) && writableByOthers(child))
                problem = othersCanWrite(path, child.st_mode);
            return problem.empty() ? Step::goOn : Step::stop;
        });
    return problem;
}

std::size_t makeTreePrivate(const fs::path& root) {
    std::size_t changed = 0;
    const uid_t self = ::geteuid();
    walkTree(
        root,
        [&](int fd, const struct stat& info) {
            if (info.st_uid != self)
                return false;
            // The folder first: once it is ours alone, nobody else can swap its entries for links.
            if (tighten(fd, info))
                ++changed;
            return true;
        },
        [&](int folder, const std::string& name, const std::string&, const struct stat& child) {
            if (child.st_uid != self || S_ISLNK(child.st_mode))
                return Step::skip;
            if (!S_ISDIR(child.st_mode) && (child.st_mode & kOpenToOthers) != 0 &&
                ::fchmodat(folder, name.c_str(), child.st_mode & 07700 & ~kOpenToOthers, 0) == 0)
                ++changed;
            return Step::goOn;
        });
    return changed;
}

} // namespace quro::platform
