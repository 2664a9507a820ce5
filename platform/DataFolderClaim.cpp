/*
 * Claims a data folder by walking its absolute path from "/" one name at a time through open
 * descriptors, so each check is made on what was actually opened. Each folder passed through must
 * belong to this account or root and be sticky or not writable by others. Links are followed by
 * hand, missing folders are made with private mode, and names that change mid-walk are looked at
 * again, up to kMaxSteps. The constructor leaves either a refusal or an open descriptor of the
 * final folder, which hold() uses to create and exclusively lock a lock file inside it.
 */
#include "platform/DataFolderClaim.h"

#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

/// Links followed, and names looked at again because they changed under the walk, before it gives up.
constexpr int kMaxSteps = 40;

// One folder on the walk: its descriptor, owned by the chain and closed by closeFrom, the path it
// was reached by, and the fstat of that descriptor; judged records that whyNotAHolder was already
// asked.
struct OpenFolder {
    int fd;
    fs::path path;
    struct stat info;
    bool judged = false;
};

// For example, cannot("/a", "made", EACCES) gives "/a cannot be made (Permission denied)".
std::string cannot(const fs::path& path, const char* what, int error) {
    return path.string() + " cannot be " + what + " (" + std::strerror(error) + ")";
}

/// Opens the folder `name` in `parent` without following a link: to list it where we may, else
/// only as a place on the way.
int openFolderIn(int parent, const std::string& name) {
    // EACCES on a folder we may pass but not list falls back to O_PATH, which is enough to look up
    // names in it; any other failure is returned with errno as set.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// Why others could move or swap what `folder`, a folder on the way, holds.
std::string whyNotAHolder(const OpenFolder& folder) {
    // A sticky holder is let through without a write check, since there others cannot rename or
    // remove entries they do not own.
    if (folder.info.st_uid != ::geteuid() && folder.info.st_uid != 0)
        return belongsToAnotherAccount(folder.path, folder.info.st_uid);
    if ((folder.info.st_mode & S_ISVTX) != 0)
        return {};
    return whyOthersCanWriteInto(folder.path, folder.info, folder.fd, false);
}

} // namespace

DataFolderClaim::DataFolderClaim(const fs::path& root, BeforeMaking beforeMaking) : root_(root) {
    std::error_code error;
    // Normalizing is lexical, so ".." in the asked path is dropped before any link is seen:
    // "data/../x" under /home/u becomes /home/u/x.
    const fs::path asked = fs::absolute(root, error).lexically_normal();
    if (error) {
        refusal_ = "its path " + root.string() + " cannot be read: " + error.message();
        return;
    }
    std::deque<std::string> names;
    // Empty names, such as the last one of a path ending in "/", are skipped.
    for (const auto& name : asked.relative_path())
        if (!name.empty())
            names.push_back(name.string());

    std::vector<OpenFolder> chain;
    const auto closeFrom = [&chain](std::size_t kept) {
        while (chain.size() > kept) {
            ::close(chain.back().fd);
            chain.pop_back();
        }
    };
    const auto openRoot = [&] {
        const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            refusal_ = cannot("/", "opened", errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        chain.push_back({fd, "/", info});
        return true;
    };
    if (!openRoot())
        return;
    std::vector<fs::path> made;
    int steps = 0;
    // Counts link follows and retries; the 41st fails with ELOOP.
    const auto anotherStep = [&](const fs::path& at) {
        if (++steps <= kMaxSteps)
            return true;
        refusal_ = cannot(at, "reached", ELOOP);
        return false;
    };

    while (refusal_.empty() && !names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // Drops the newest folder but never the root: at /a/b the chain of 3 goes to 2, at "/"
            // it stays at 1.
            closeFrom(chain.size() > 1 ? chain.size() - 1 : 1);
            continue;
        }
        auto& holder = chain.back();
        // Each folder is judged once, when a name is first looked up in it.
        if (!holder.judged) {
            refusal_ = whyNotAHolder(holder);
            holder.judged = true;
            if (!refusal_.empty())
                break;
        }
        const fs::path path = holder.path / name;
        struct stat entry {};
        if (::fstatat(holder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                refusal_ = cannot(path, "read", errno);
                break;
            }
            // Runs each time the name is found missing, so it can run more than once for one path.
            if (beforeMaking)
                beforeMaking(path);
            // Only a create of our own makes the folder ours: one found there after all, made by
            // whoever came first, is looked at again and judged.
            if (::mkdirat(holder.fd, name.c_str(), kPrivateFolderMode) == 0) {
                made.push_back(path);
            } else if (errno != EEXIST) {
                refusal_ = cannot(path, "made", errno);
                break;
            } else if (!anotherStep(path)) {
                break;
            }
            // Even after our own mkdirat the name is looked at again, so it is opened and checked
            // like any other.
            names.push_front(name);
            continue;
        }
        if (S_ISLNK(entry.st_mode)) {
            if (entry.st_uid != ::geteuid() && entry.st_uid != 0) {
                refusal_ = belongsToAnotherAccount(path, entry.st_uid);
                break;
            }
            // readlinkat does not end the text with a NUL; a result filling the whole buffer may
            // be cut short, so it is refused as too long, as is an empty target.
            std::string target(PATH_MAX, '\0');
            const auto size = ::readlinkat(holder.fd, name.c_str(), target.data(), target.size());
            if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) {
                refusal_ = cannot(path, "read", size < 0 ? errno : ENAMETOOLONG);
                break;
            }
            target.resize(static_cast<std::size_t>(size));
            if (!anotherStep(path))
                break;
            const fs::path leads(target);
            // An absolute target starts over from "/"; a relative one is resolved in the folder
            // holding the link, its parts put before the names left: a link /a/l to "../b" with
            // "c" left gives "..", "b", "c", ending at /b/c.
            if (leads.is_absolute())
                closeFrom(1);
            std::vector<std::string> inLink;
            for (const auto& part : leads.relative_path())
                if (!part.empty())
                    inLink.push_back(part.string());
            names.insert(names.begin(), inLink.begin(), inLink.end());
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            refusal_ = cannot(path, "used as a folder", ENOTDIR);
            break;
        }
        // The entry can change between fstatat and the open: O_NOFOLLOW fails with ELOOP if it
        // became a link, and the fstat of the descriptor catches a swap to a non-folder.
        const int fd = openFolderIn(holder.fd, name);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
            const int why = fd < 0 ? errno : ENOTDIR;
            if (fd >= 0)
                ::close(fd);
            // Changed between the look and the open: looked at again.
            if (why == ELOOP || why == ENOENT || why == ENOTDIR) {
                names.push_front(name);
                if (!anotherStep(path))
                    break;
                continue;
            }
            refusal_ = cannot(path, "opened", why);
            break;
        }
        chain.push_back({fd, path, info});
    }
    if (refusal_.empty()) {
        auto& folder = chain.back();
        if (std::find(made.begin(), made.end(), folder.path) != made.end())
            // Made by us: what the folder it is in would hand down to files made in it is not ours to keep.
            ::fremovexattr(folder.fd, "system.posix_acl_default");
        // Unlike a holder, the final folder must belong to this account itself; one owned by root
        // is refused.
        if (folder.info.st_uid != ::geteuid())
            refusal_ = belongsToAnotherAccount(folder.path, folder.info.st_uid);
        else
            refusal_ = whyOthersCanWriteInto(folder.path, folder.info, folder.fd, true);
        if (refusal_.empty()) {
            folder_ = folder.path;
            folderFd_ = folder.fd;
            // Popping hands the descriptor to folderFd_, so closeFrom(0) below leaves it open
            // until the destructor.
            chain.pop_back();
        }
    }
    closeFrom(0);
}

std::string DataFolderClaim::whyNotUsed() const {
    // With no refusal, the answer comes from whyOthersCanChangeBelow on the path as given.
    return refusal_.empty() ? whyOthersCanChangeBelow(root_) : refusal_;
}

DataFolderClaim::~DataFolderClaim() {
    // Closing the lock file's descriptor releases its flock.
    if (lock_ >= 0)
        ::close(lock_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
}

bool DataFolderClaim::hold() {
    if (lock_ >= 0)
        return true;
    if (!refusal_.empty())
        return false;
    const fs::path path = folder_ / kLockFileName;
    // O_NOFOLLOW makes a link planted under the lock file's name fail rather than be followed.
    const int fd = ::openat(folderFd_, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            kPrivateFileMode);
    if (fd < 0) {
        refusal_ = cannot(path, "made", errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        // If fstat fails, info stays zeroed and is not a regular file, so that case is reported as
        // EINVAL.
        refusal_ = S_ISREG(info.st_mode) ? belongsToAnotherAccount(path, info.st_uid) : cannot(path, "used", EINVAL);
        ::close(fd);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        ::close(fd);
        // EWOULDBLOCK means another open file holds the lock; refusal_ stays empty, so hold()
        // returns false yet may be called again later.
        if (why != EWOULDBLOCK)
            refusal_ = cannot(path, "locked", why);
        return false;
    }
    lock_ = fd;
    return true;
}

} // namespace quro::platform
