#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <map>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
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

/// Whether an account other than `self` has `gid` as its primary group: the group's member list
/// never names such an account, which still writes into what the group may write.
bool isAnotherAccountsPrimaryGroup(gid_t gid, uid_t self) {
    // The account database is enumerated through one cursor for the whole process.
    static std::mutex enumerating;
    std::lock_guard lock(enumerating);
    bool found = false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* account = nullptr;
    ::setpwent();
    while (!found) {
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &account);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !account)
            break;
        found = account->pw_gid == gid && account->pw_uid != self;
    }
    ::endpwent();
    return found;
}

/// Whether the group `gid` holds us alone: our primary group, named as our account, with no
/// other member, and no other account's primary group. Under a umask of 002 (Debian's private
/// user groups) our own folders are group-writable, and that opens them to no one.
bool isOurPrivateGroup(gid_t gid) {
    const uid_t self = ::geteuid();
    // Asked of every group-writable entry of a tree, and answered by reading every account:
    // once per group is enough for a process.
    static std::mutex answersMutex;
    static std::map<std::pair<uid_t, gid_t>, bool> answers;
    {
        std::lock_guard lock(answersMutex);
        if (const auto known = answers.find({self, gid}); known != answers.end())
            return known->second;
    }
    const bool ours = [&] {
        std::vector<char> buffer(16384);
        passwd account{};
        passwd* foundAccount = nullptr;
        if (::getpwuid_r(self, &account, buffer.data(), buffer.size(), &foundAccount) != 0 || !foundAccount ||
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
        return !isAnotherAccountsPrimaryGroup(gid, self);
    }();
    std::lock_guard lock(answersMutex);
    answers[{self, gid}] = ours;
    return ours;
}

// A POSIX access control list as the kernel keeps it in an extended attribute: a version, then
// a tag, permissions and an id for each line of the list, little-endian.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";
constexpr const char* kDefaultListAttribute = "system.posix_acl_default";
constexpr std::uint32_t kAccessListVersion = 2;
constexpr std::uint16_t kTagUser = 0x02;
constexpr std::uint16_t kTagGroupObject = 0x04;
constexpr std::uint16_t kTagGroup = 0x08;
constexpr std::uint16_t kTagMask = 0x10;
constexpr std::uint16_t kTagOther = 0x20;
constexpr std::uint16_t kPermissionWrite = 0x02;
constexpr std::size_t kMaxAccessListBytes = 65536;

struct AccessListEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};

/// Reads the list `attribute` of what `fd` holds, or (`fd` -1) of what `path` names, not
/// following a link; no entries when it has none. False when it cannot be read.
bool readAccessList(const fs::path& path, int fd, const char* attribute, std::vector<AccessListEntry>& entries) {
    entries.clear();
    std::vector<unsigned char> bytes(256);
    ssize_t size = -1;
    for (;;) {
        if (fd < 0)
            size = ::lgetxattr(path.c_str(), attribute, bytes.data(), bytes.size());
        else if (size = ::fgetxattr(fd, attribute, bytes.data(), bytes.size()); size < 0 && errno == EBADF)
            // A folder we may pass through but not list, open only as a place in the tree.
            size = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), attribute, bytes.data(),
                              bytes.size());
        if (size >= 0 || errno != ERANGE || bytes.size() >= kMaxAccessListBytes)
            break;
        bytes.resize(bytes.size() * 4);
    }
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP;
    if (size < 4 || (size - 4) % 8 != 0)
        return false;
    const auto little = [&](std::size_t at, std::size_t count) {
        std::uint32_t value = 0;
        for (std::size_t index = count; index-- > 0;)
            value = value << 8 | bytes[at + index];
        return value;
    };
    if (little(0, 4) != kAccessListVersion)
        return false;
    for (std::size_t at = 4; at < static_cast<std::size_t>(size); at += 8)
        entries.push_back({static_cast<std::uint16_t>(little(at, 2)), static_cast<std::uint16_t>(little(at + 2, 2)),
                           little(at + 4, 4)});
    return true;
}

/// Whether the list `entries` lets an account other than ours (or the system's) write, the
/// entry's group being `owningGroup`. `withOther`: its line for everyone else counts too (a
/// default list's does; an access list's is the mode's, judged with it).
bool listLetsOthersWrite(const std::vector<AccessListEntry>& entries, gid_t owningGroup, bool withOther) {
    std::uint16_t mask = kPermissionWrite;
    for (const auto& entry : entries)
        if (entry.tag == kTagMask)
            mask = entry.permissions;
    const uid_t self = ::geteuid();
    for (const auto& entry : entries) {
        const bool writes = (entry.permissions & kPermissionWrite) != 0;
        const bool unmasked = writes && (mask & kPermissionWrite) != 0;
        if ((entry.tag == kTagUser && unmasked && entry.id != self && entry.id != 0) ||
            (entry.tag == kTagGroup && unmasked && !isOurPrivateGroup(entry.id)) ||
            (entry.tag == kTagGroupObject && unmasked && !isOurPrivateGroup(owningGroup)) ||
            (entry.tag == kTagOther && withOther && writes))
            return true;
    }
    return false;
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

/// Whether `path` is `folder` or below it, both absolute and normal.
bool isWithin(const fs::path& path, const fs::path& folder) {
    const auto end = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first;
    return end == folder.end() || (std::next(end) == folder.end() && end->empty());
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

std::string belongsToAnotherAccount(const fs::path& path, uid_t owner) { return belongsToAnother(path, owner); }

std::string whyOthersCanWriteInto(const fs::path& path, const struct stat& info, int fd, bool ours) {
    if ((info.st_mode & S_IWOTH) != 0)
        return othersCanWrite(path, info.st_mode);
    const std::string byTheList = "other accounts can write into " + path.string() + " (by its access control list)";
    const std::string unreadable = "the access control list of " + path.string() + " cannot be read";
    std::vector<AccessListEntry> entries;
    // With an access list the mode's group bits are its mask: without write there, no line of
    // the list lets anyone but the owner write.
    if ((info.st_mode & S_IWGRP) != 0) {
        if (!readAccessList(path, fd, kAccessListAttribute, entries))
            return unreadable;
        if (entries.empty() && !isOurPrivateGroup(info.st_gid))
            return othersCanWrite(path, info.st_mode);
        if (listLetsOthersWrite(entries, info.st_gid, false))
            return byTheList;
    }
    // What is made in a folder takes over its default list, whatever the file-creation mask.
    if (ours && S_ISDIR(info.st_mode)) {
        if (!readAccessList(path, fd, kDefaultListAttribute, entries))
            return unreadable;
        if (listLetsOthersWrite(entries, info.st_gid, true))
            return byTheList;
    }
    return {};
}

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

std::string whyOthersCanChangeBelow(const fs::path& root) {
    std::error_code error;
    const auto resolvedRoot = fs::weakly_canonical(fs::absolute(root, error), error);
    std::string problem;
    walkTree(
        root, [](int, const struct stat&) { return true; },
        [&](int folder, const std::string& name, const std::string& path, const struct stat& child) {
            if (!trusted(child.st_uid)) {
                problem = belongsToAnother(path, child.st_uid);
            } else if (S_ISDIR(child.st_mode) || S_ISREG(child.st_mode)) {
                problem = whyOthersCanWriteInto(path, child, -1, true);
            } else if (S_ISLNK(child.st_mode)) {
                // Whatever opens the entry by its name would go where the link leads.
                std::string target(PATH_MAX, '\0');
                const auto size = ::readlinkat(folder, name.c_str(), target.data(), target.size());
                target.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
                const auto leads = fs::weakly_canonical(fs::path(path).parent_path() / target, error);
                if (size < 0 || error || !isWithin(leads, resolvedRoot))
                    problem = path + " is a link out of the data folder (to " + target + ")";
            }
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
