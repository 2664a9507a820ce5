/*
 * Tests the data-folder claim against a real file system. The claim creates the folder and any
 * missing parents, and refuses folders or parents that another account owns or may write into,
 * whether by mode, by access control list or through our group. It also refuses links below the
 * folder that lead out of it, and takes a lock file so only one claim holds the folder at a time.
 * Cases that need another account's files run only as root, and access lists are set by writing
 * extended attribute bytes directly. One test judges the folder in a child process that has an
 * account database of its own.
 */
#include "platform/DataFolderClaim.h"

#include "platform/PrivateFiles.h"
#include "support/ChildProcess.h"
#include "support/FileBytes.h"
#include "support/ForeignAccountSocket.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::kOtherAccount;

/// One line of a POSIX access control list: tag, permissions (rwx as 4, 2, 1) and id.
struct AclLine {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
// Tag values for the entry kinds the tests write; kNoId fills the id of entries that name no
// particular account.
constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

/// Gives `path` the access list (or, `asDefault`, the default list) `lines`, as setfacl does;
/// false where the file system keeps none.
bool setAccessList(const fs::path& path, const std::vector<AclLine>& lines, bool asDefault = false) {
    // Builds the attribute value: a four-byte header, then eight bytes per line (two for the tag,
    // two for permissions, four for the id), each written low byte first. For example, put(0x0102,
    // 2) appends 0x02 then 0x01.
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int index = 0; index < size; ++index)
            bytes += static_cast<char>(value >> (8 * index) & 0xff);
    };
    put(2, 4);
    for (const auto& line : lines) {
        put(line.tag, 2);
        put(line.permissions, 2);
        put(line.id, 4);
    }
    const char* name = asDefault ? "system.posix_acl_default" : "system.posix_acl_access";
    if (::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0)
        return true;
    // Any failure other than the file system lacking list support fails the test, while lack of
    // support only makes the caller skip the case.
    EXPECT_EQ(errno, ENOTSUP) << path;
    return false;
}

/// The access list of a folder of ours that lets `account` do `permissions` too.
std::vector<AclLine> lettingAccount(std::uint16_t permissions, std::uint32_t account = kOtherAccount) {
    // The named entry and the mask carry the same permissions, so the mask does not cut the named
    // account's rights. The owner gets rwx, and the group and others get nothing.
    return {{kUserObject, 07, kNoId}, {kUser, permissions, account}, {kGroupObject, 0, kNoId},
            {kMask, permissions, kNoId}, {kOther, 0, kNoId}};
}

// Sets the mode again after mkdir, because mkdir's mode is reduced by the umask and 01777 or 0777
// would not survive it. The owner id is also used as the group id.
void makeFolderOf(const fs::path& path, uid_t owner, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

TEST(DataFolderClaim, MakesWhatIsMissingAndRefusesWhatAnotherAccountMadeOrMayWriteIntoWithItsName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make another account's files";
    // base/               0755, ours
    //   shared/           01777, as /tmp: anyone makes names in it, nobody moves another's
    //     data/           the data folder, per case (below parent/ where the case says)
    //   theirs/           0777, of another account
    //   real/             0700, ours
    struct Case {
        const char* name;
        /// Makes what the case finds, or (`beforeMaking`) what another account makes just before
        /// the claim's create of the folder it is given.
        std::function<void(const fs::path& base, const fs::path& data)> prepare;
        std::function<void(const fs::path& base, const fs::path& folder)> beforeMaking;
        const char* data;
        /// The refusal, "${base}" for the base folder; empty when the folder is claimed.
        const char* refusal;
        bool needsAccessLists = false;
    };
    // Makes a 0700 folder owned by kOtherAccount, the account the expected refusals name in
    // parentheses.
    const auto theirs = [](const fs::path& made) { makeFolderOf(made, kOtherAccount); };
    const Case cases[] = {
        {"missing, with its parents, in a shared folder", {}, {}, "shared/a/b/data", ""},
        {"made by another account before the start", [&](const fs::path&, const fs::path& data) { theirs(data); },
         {}, "shared/data", "${base}/shared/data belongs to another account (nobody)"},
        {"made by another account between the look and the create", {},
         [&](const fs::path& base, const fs::path& folder) {
             // Runs in the window between the claim's look and its create, so the create finds the
             // folder already there and the claim must check its owner rather than trust the
             // earlier look.
             if (folder == base / "shared" / "data")
                 theirs(folder);
         },
         "shared/data", "${base}/shared/data belongs to another account (nobody)"},
        {"a missing parent made by another account between the look and the create", {},
         [&](const fs::path& base, const fs::path& folder) {
             if (folder == base / "shared" / "parent")
                 theirs(folder);
         },
         "shared/parent/data", "${base}/shared/parent belongs to another account (nobody)"},
        {"a link to their folder put in its place between the look and the create", {},
         [](const fs::path& base, const fs::path& folder) {
             if (folder != base / "shared" / "data")
                 return;
             // lchown changes the link itself, so the name the claim meets belongs to the other
             // account and points at their 0777 folder.
             ASSERT_EQ(::symlink((base / "theirs").c_str(), folder.c_str()), 0);
             ASSERT_EQ(::lchown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
         },
         "shared/data", "${base}/shared/data belongs to another account (nobody)"},
        {"a link of ours to a folder of ours",
         [](const fs::path& base, const fs::path& data) {
             // Our own link to our own 0700 folder is accepted, and the claimed folder is then its
             // canonical target.
             ASSERT_EQ(::symlink((base / "real").c_str(), data.c_str()), 0);
         },
         {}, "shared/data", ""},
        {"readable by others, as an earlier version left it",
         [](const fs::path&, const fs::path& data) { makeFolderOf(data, ::geteuid(), 0755); }, {}, "shared/data",
         ""},
        {"open to others for writing",
         [](const fs::path&, const fs::path& data) { makeFolderOf(data, ::geteuid(), 0703); }, {}, "shared/data",
         "other accounts can write into ${base}/shared/data (mode 0703)"},
        {"an access list entry that lets another account write",
         [](const fs::path&, const fs::path& data) {
             // With mode 0700 the access list is the only way in, so the refusal cites the list
             // rather than the mode. By contrast, 0703 above is refused because its other-bits
             // value 3 includes write, while 0755 gives others only read and search.
             makeFolderOf(data, ::geteuid());
             setAccessList(data, lettingAccount(07));
         },
         {}, "shared/data", "other accounts can write into ${base}/shared/data (by its access control list)", true},
        {"an access list entry that lets another account read",
         [](const fs::path&, const fs::path& data) {
             makeFolderOf(data, ::geteuid());
             // 05 is read and search without write, so this list is accepted.
             setAccessList(data, lettingAccount(05));
         },
         {}, "shared/data", "", true},
        {"a default list that lets another account write into what is made in it",
         [](const fs::path&, const fs::path& data) {
             makeFolderOf(data, ::geteuid());
             // A default list only applies to what is later made inside the folder, yet it is
             // refused because files created there would let that account write.
             setAccessList(data, lettingAccount(07), true);
         },
         {}, "shared/data", "other accounts can write into ${base}/shared/data (by its access control list)", true},
        {"in a folder of ours, not sticky, whose access list lets another account write",
         [](const fs::path&, const fs::path& data) {
             // The parent is ours and 0755 but not sticky, so an account that may write to it
             // could rename or replace data. The refusal therefore names the parent, not data.
             makeFolderOf(data.parent_path(), ::geteuid(), 0755);
             setAccessList(data.parent_path(), lettingAccount(07));
         },
         {}, "real/holder/data", "other accounts can write into ${base}/real/holder (by its access control list)",
         true},
        {"made by the claim in a folder of ours whose default list lets another account write",
         [](const fs::path&, const fs::path& data) {
             // Here the claim makes data itself, inside a parent whose default list would pass on
             // to the new folder. It is accepted, and the check after the claim shows the new
             // folder kept no default list.
             makeFolderOf(data.parent_path(), ::geteuid(), 0755);
             setAccessList(data.parent_path(), lettingAccount(07), true);
         },
         {}, "real/holder/data", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestDataRoot test;
        const auto base = test.path();
        // Owned by root with mode 01777, like /tmp; the sticky bit is what lets cases below it be
        // accepted even though anyone may write there.
        makeFolderOf(base / "shared", 0, 01777);
        makeFolderOf(base / "theirs", kOtherAccount, 0777);
        makeFolderOf(base / "real", ::geteuid());
        const auto data = base / c.data;
        // Probes list support on a folder of ours first, so a file system without it skips the
        // case instead of failing it.
        if (c.needsAccessLists && !setAccessList(base / "real", {{kUserObject, 07, kNoId}, {kGroupObject, 0, kNoId},
                                                                 {kOther, 0, kNoId}})) {
            std::printf("no access lists where the tests run: %s left out\n", c.name);
            continue;
        }
        if (c.prepare)
            c.prepare(base, data);
        // A failed ASSERT inside prepare only returned from the lambda, so this stops the test
        // before it judges a half-made layout.
        if (HasFatalFailure())
            return;
        // The hook is passed only when the case has one; an empty BeforeMaking means nothing
        // interrupts the create.
        platform::DataFolderClaim claim(data, c.beforeMaking ? [&](const fs::path& folder) { c.beforeMaking(base, folder); }
                                                             : platform::DataFolderClaim::BeforeMaking{});
        std::string refusal = c.refusal;
        // Seven is the length of "${base}", which is replaced by the real temporary path.
        if (const auto at = refusal.find("${base}"); at != std::string::npos)
            refusal.replace(at, 7, base.string());
        EXPECT_EQ(claim.refusal(), refusal);
        // hold() must succeed exactly when nothing was refused.
        EXPECT_EQ(claim.hold(), refusal.empty());
        if (!refusal.empty()) {
            // A refused claim must not leave a lock file in the folder.
            EXPECT_FALSE(fs::exists(claim.folder() / platform::DataFolderClaim::kLockFileName));
            continue;
        }
        struct stat info {};
        ASSERT_EQ(::stat(data.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // For the link case this is the resolved target under real/, not the link's own path.
        EXPECT_EQ(claim.folder(), fs::canonical(data));
        // Walks from data up to the first folder the fixture made. For "shared/a/b/data" it checks
        // data, b and a, each of which the claim made with mode 0700. Cases that prepared
        // something are skipped, because their folders keep the modes they were given.
        for (fs::path made = data; made != base / "shared" && made != base / "real"; made = made.parent_path())
            if (!fs::is_symlink(made) && c.prepare == nullptr) {
                ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
                EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
            }
        std::string defaultList(64, '\0');
        // getxattr failing means the claimed folder carries no default list, even where the
        // parent's default list would have passed one on.
        EXPECT_LT(::getxattr(data.c_str(), "system.posix_acl_default", defaultList.data(), defaultList.size()), 0)
            << "what is made in the claimed folder keeps a list that lets others write";
    }
}

TEST(DataFolderClaim, WhatIsBelowTheFolderIsRefusedWhenALinkLeadsOutOrAnotherAccountMayWriteIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make another account's files";
    // base/
    //   theirs/settings.json, theirs/group/   another account's
    //   data/                                 ours; what the case puts in it
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& data)> put;
        /// The entry the answer names, below data, and what it says of it; empty: accepted.
        const char* entry;
        const char* says;
        bool needsAccessLists = false;
    };
    const Case cases[] = {
        {"settings.json a link to their file",
         [](const fs::path& base, const fs::path& data) {
             // An absolute link to the other account's file; the answer quotes the link's target
             // as written.
             fs::create_symlink(base / "theirs" / "settings.json", data / "settings.json");
         },
         "settings.json", " is a link out of the data folder (to ${base}/theirs/settings.json)"},
        {"group a link to their folder",
         [](const fs::path&, const fs::path& data) { fs::create_directory_symlink("../theirs/group", data / "group"); },
         "group", " is a link out of the data folder (to ../theirs/group)"},
        {"a link deeper down that leads out through another link",
         [](const fs::path&, const fs::path& data) {
             // up points at data itself, so up/../theirs/settings.json resolves out of data even
             // though its text starts inside. The answer quotes that text unchanged.
             fs::create_directories(data / "Library");
             fs::create_directory_symlink("..", data / "Library" / "up");
             fs::create_symlink("up/../theirs/settings.json", data / "Library" / "settings.json");
         },
         "Library/settings.json", " is a link out of the data folder (to up/../theirs/settings.json)"},
        {"a link that stays inside",
         [](const fs::path&, const fs::path& data) {
             fs::create_directories(data / "Library" / "Caches");
             // group points to Library/Caches inside data, so nothing is reported.
             fs::create_directory_symlink("Library/Caches", data / "group");
         },
         "", ""},
        {"settings.json that its access list lets another account write",
         [](const fs::path&, const fs::path& data) {
             testing::writeFileBytes(data / "settings.json", "{}");
             // 06 is read and write, and the file sits in our own 0700 folder, so only its list
             // opens it to the other account.
             setAccessList(data / "settings.json", lettingAccount(06));
         },
         "settings.json", " (by its access control list)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestDataRoot test;
        const auto base = test.path();
        const auto data = base / "data";
        makeFolderOf(base / "theirs", kOtherAccount, 0777);
        makeFolderOf(base / "theirs" / "group", kOtherAccount, 0777);
        makeFolderOf(data, ::geteuid());
        testing::writeFileBytes(base / "theirs" / "settings.json", "{}");
        // Gives data an owner-only list, which also serves as the probe for list support.
        if (c.needsAccessLists &&
            !setAccessList(data, {{kUserObject, 07, kNoId}, {kGroupObject, 0, kNoId}, {kOther, 0, kNoId}})) {
            std::printf("no access lists where the tests run: %s left out\n", c.name);
            continue;
        }
        c.put(base, data);
        std::string expected;
        // An empty entry means the layout is accepted and the expected answer is the empty string.
        if (*c.entry != '\0') {
            const auto entry = (data / c.entry).string();
            // The access-list answer adds the common prefix, while link answers are just the entry
            // path followed by the quoted target.
            expected = c.needsAccessLists ? "other accounts can write into " + entry + c.says : entry + c.says;
            if (const auto at = expected.find("${base}"); at != std::string::npos)
                expected.replace(at, 7, base.string());
        }
        EXPECT_EQ(platform::whyOthersCanChangeBelow(data), expected);
    }
}

TEST(DataFolderClaim, OneClaimHoldsTheFolderAtATimeUntilItEnds) {
    testing::TestDataRoot test;
    const auto data = test.path() / "data";
    // std::optional lets the first claim be destroyed mid-test with reset(), which must release
    // the lock.
    std::optional<platform::DataFolderClaim> first(std::in_place, data);
    ASSERT_EQ(first->refusal(), "");
    ASSERT_TRUE(first->hold());
    // The second claim on the same folder finds nothing wrong with it, yet cannot hold it while
    // the first does.
    platform::DataFolderClaim second(data);
    EXPECT_EQ(second.refusal(), "");
    EXPECT_FALSE(second.hold());
    EXPECT_EQ(second.refusal(), "") << "a folder in use is not refused";
    struct stat info {};
    // lstat, not stat, so a link in place of the lock file would not pass as a regular file.
    ASSERT_EQ(::lstat((data / platform::DataFolderClaim::kLockFileName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    first.reset();
    // hold() may be called again after failing, and it succeeds once the first claim has ended.
    EXPECT_TRUE(second.hold());
}

TEST(DataFolderClaim, ALockFileThatIsNotOursIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make another account's files";
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& elsewhere)> put;
        std::string says;
    };
    // The reason in the desktop's language, as the refusal gives it.
    const Case cases[] = {
        {"another account's file",
         [](const fs::path& lock, const fs::path&) {
             testing::writeFileBytes(lock, "");
             // The lock file exists but belongs to another account, so the claim refuses it rather
             // than using it.
             ASSERT_EQ(::chown(lock.c_str(), kOtherAccount, kOtherAccount), 0);
         },
         " belongs to another account (nobody)"},
        {"a link to a file elsewhere",
         [](const fs::path& lock, const fs::path& elsewhere) {
             testing::writeFileBytes(elsewhere, "");
             // The lock name is a link, which the claim does not follow, so the refusal carries
             // the system's text for ELOOP.
             fs::create_symlink(elsewhere, lock);
         },
         std::string(" cannot be made (") + std::strerror(ELOOP) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestDataRoot test;
        const auto data = test.path() / "data";
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        const auto lock = data / platform::DataFolderClaim::kLockFileName;
        c.put(lock, test.path() / "elsewhere");
        platform::DataFolderClaim claim(data);
        EXPECT_FALSE(claim.hold());
        EXPECT_EQ(claim.refusal(), lock.string() + c.says);
    }
}

// A child that judges a data folder with an account database of its own: in a mount namespace of
// its own, with `arguments[0]` in place of /etc/passwd. It writes the refusal of `arguments[1]`
// to `arguments[2]`, and exits 3 where it cannot have the database.
void claimWithAccounts(const std::vector<std::string>& arguments) {
    // The new mount namespace is made recursively private first, so the bind mount over
    // /etc/passwd stays within this child. Any failure on the way exits with 3.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(arguments[0].c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        std::_Exit(3);
    // The refusal text, empty when the folder is accepted, goes to the answer file for the parent
    // to read.
    testing::writeFileBytes(arguments[2], platform::DataFolderClaim(arguments[1]).refusal());
}
// Registering during static initialization lets the child-process launcher find this entry point
// by name.
const bool claimWithAccountsRegistered = testing::registerChildMain("claim-with-accounts", claimWithAccounts);

TEST(DataFolderClaim, OurGroupOpensTheFolderToAnotherAccountWhoseOwnGroupItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a process an account database of its own";
    ASSERT_TRUE(claimWithAccountsRegistered);
    const passwd* self = ::getpwuid(::geteuid());
    const group* ours = self ? ::getgrgid(self->pw_gid) : nullptr;
    ASSERT_TRUE(ours);
    // A private group has the account's own name and lists no members; otherwise other accounts
    // might already share it and the cases would not hold.
    if (std::string(ours->gr_name) != self->pw_name || ours->gr_mem[0])
        GTEST_SKIP() << "our primary group is not a private one";
    testing::TestDataRoot test;
    const auto data = test.path() / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    // chmod runs after mkdir because the umask would strip the group bits, and 0770 lets our group
    // write.
    ASSERT_EQ(::chmod(data.c_str(), 0770), 0);
    const auto accounts = testing::fileBytes("/etc/passwd");
    // An account whose primary group is ours, which the group's empty member list never names.
    const auto sharing = "mallory:x:4242:" + std::to_string(self->pw_gid) + "::/nonexistent:/usr/sbin/nologin\n";
    struct Case {
        const char* name;
        std::string accounts;
        std::string refusal;
    };
    // With the extra account added, the group write bit of 0770 opens the folder to it, so the
    // claim refuses by mode.
    const Case cases[] = {
        {"no other account in our group", accounts, ""},
        {"another account's primary group", accounts + sharing,
         "other accounts can write into " + data.string() + " (mode 0770)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto database = test.path() / "passwd";
        const auto answer = test.path() / "answer";
        testing::writeFileBytes(database, c.accounts);
        // Removing the old answer keeps a file from an earlier case from passing for this one.
        fs::remove(answer);
        // The three arguments become the database, the folder and the answer path of
        // claimWithAccounts, in that order.
        const pid_t child = testing::startChild("claim-with-accounts", {database, data, answer});
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Exit status 3 is the child's sign that it could not get its own mount namespace or
        // account database.
        if (WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "no mount namespace of its own for the child";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(testing::fileBytes(answer), c.refusal);
    }
}

} // namespace
} // namespace quro
