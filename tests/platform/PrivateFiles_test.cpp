/*
 * Checks four things about file permissions. First, that the data folder and everything the
 * program writes into it grant nothing to group or other, even under an open mask. Second, that
 * makeTreePrivate closes an already open tree without changing anything reached through links.
 * Third, that a program launched for the user gets the mask the process started with. Fourth,
 * which folder modes make DataFolderClaim and whyOthersCanChangeBelow name a folder other accounts
 * could change. modeOf and openEntries are shared by the tests; openEntries returns a list so a
 * failure shows each offending entry with its mode.
 */
#include "platform/PrivateFiles.h"

#include "platform/DataFolderClaim.h"
#include "platform/DataRoot.h"
#include "platform/KeychainFile.h"
#include "platform/SettingsStore.h"
#include "platform/SqliteDatabase.h"
#include "platform/TrustStore.h"
#include "support/LaunchForUser.h"
#include "support/PollUntil.h"
#include "support/ScopedUmask.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat reads a link's own mode rather than its target's. Only permission and special bits are
// kept.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// Every entry below `root` (the root too) that grants group or other anything, with its mode.
std::vector<std::string> openEntries(const fs::path& root) {
    std::vector<std::string> open;
    auto note = [&](const fs::path& path) {
        // Links are skipped because their own mode bits do not govern access. The mode is written
        // as four octal digits, such as 0644.
        if (!fs::is_symlink(path) && (modeOf(path) & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(modeOf(path)));
            open.push_back(path.lexically_relative(root).string() + " " + mode);
        }
    };
    note(root);
    // recursive_directory_iterator does not follow directory links by default, so entries reached
    // only through a link are not listed.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        note(entry.path());
    return open;
}

TEST(PrivateFiles, WhatWeMakeInTheDataFolderIsOursAloneUnderAnOpenMask) {
    testing::TestDataRoot test;
    // Under 022 a new file would be 0644 and a new folder 0755, so anything made without its own
    // private mode shows up below.
    const testing::ScopedUmask mask(022);
    const auto root = test.path() / "data";
    // Set before the cases so the DataRoot folders are made below root.
    platform::DataRoot::set(root);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The cases run in order on the same root, and the check after each one covers everything made
    // so far.
    const std::vector<Case> cases = {
        {"fixed folders", [] {
             platform::DataRoot::documents();
             platform::DataRoot::caches();
             platform::DataRoot::tmp();
             platform::DataRoot::group();
             platform::DataRoot::webkit();
         }},
        {"settings", [&] { platform::SettingsStore(root / "group" / "deep" / "settings.json").set("k", "v"); }},
        {"trust decisions", [] { platform::TrustStore::setValue("host", 1); }},
        {"keychain file", [&] {
             platform::KeychainFile keychain(root / "keychain.json");
             keychain.add(platform::KeychainItem{"account", "generic", "group", false,
                                                 platform::KeychainAccessibility::platformDefault, "token"});
         }},
        {"store with its journal", [&] {
             platform::SqliteDatabase database(root / "group" / "Quro.sqlite");
             database.enableWriteAheadLog();
             database.execute("CREATE TABLE t (x)");
             database.execute("INSERT INTO t VALUES (1)");
             // With the write-ahead log on, the journal file exists after the insert, so its mode
             // is checked as well.
             EXPECT_TRUE(fs::exists(root / "group" / "Quro.sqlite-wal"));
         }},
        {"private folders", [&] {
             std::error_code error;
             EXPECT_TRUE(platform::createPrivateFolders(root / "Library" / "a" / "b", error)) << error.message();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // An empty list means no entry below root, root included, grants group or other any bit.
        EXPECT_EQ(openEntries(root), std::vector<std::string>{});
    }
    // Makes sure the keychain case really wrote its file, since an empty openEntries would also
    // pass if nothing had been made.
    EXPECT_TRUE(fs::exists(root / "keychain.json"));
}

TEST(PrivateFiles, AnOpenDataFolderIsClosedOnceWithoutFollowingLinksOutOfIt) {
    testing::TestDataRoot test;
    // data/                0755
    //   Documents/         0775
    //     movie.mkv        0644
    //     run.sh           0755 -> 0700
    //   webkit/ls/x.ls     0666
    //   private.json       0600 (unchanged)
    //   outside -> ../elsewhere/        (a link: neither it nor its target changes)
    //   outside-file -> ../elsewhere/f
    // elsewhere/           0755, f 0644
    const auto root = test.path() / "data";
    const auto elsewhere = test.path() / "elsewhere";
    fs::create_directories(root / "Documents");
    fs::create_directories(root / "webkit" / "ls");
    fs::create_directories(elsewhere);
    struct Entry {
        fs::path path;
        mode_t before;
        mode_t after;
    };
    // run.sh keeps the owner's execute bit while group and other lose theirs. f under elsewhere
    // must stay 0644 because it is reached only through links.
    const std::vector<Entry> entries = {
        {root / "Documents" / "movie.mkv", 0644, 0600}, {root / "Documents" / "run.sh", 0755, 0700},
        {root / "webkit" / "ls" / "x.ls", 0666, 0600},  {root / "private.json", 0600, 0600},
        {elsewhere / "f", 0644, 0644},
    };
    for (const auto& entry : entries)
        std::ofstream(entry.path) << "x";
    const std::vector<Entry> folders = {{root, 0755, 0700},
                                        {root / "Documents", 0775, 0700},
                                        {root / "webkit", 0755, 0700},
                                        {root / "webkit" / "ls", 0755, 0700},
                                        {elsewhere, 0755, 0755}};
    // Modes are set explicitly because the files were just created under whatever mask the process
    // has.
    for (const auto& entry : entries)
        fs::permissions(entry.path, static_cast<fs::perms>(entry.before));
    for (const auto& folder : folders)
        fs::permissions(folder.path, static_cast<fs::perms>(folder.before));
    fs::create_directory_symlink(elsewhere, root / "outside");
    fs::create_symlink(elsewhere / "f", root / "outside-file");

    // 7 counts the entries changed: three files and four folders. private.json, already 0600, is
    // not counted, and neither are the links or their targets.
    EXPECT_EQ(platform::makeTreePrivate(root), 7u);
    for (const auto* list : {&entries, &folders}) {
        for (const auto& entry : *list)
            EXPECT_EQ(modeOf(entry.path), entry.after) << entry.path;
    }
    EXPECT_EQ(openEntries(root), std::vector<std::string>{});
    // On the now private tree a second pass changes no entry.
    EXPECT_EQ(platform::makeTreePrivate(root), 0u) << "a private folder is left alone";
}

TEST(PrivateFiles, AProgramStartedForTheUserGetsTheMaskTheProcessStartedWith) {
    // With the mask already 077, the launched program's mask could not be told apart from the 077
    // set below.
    if (platform::userFileCreationMask() == 077)
        GTEST_SKIP() << "started with the private mask already";
    testing::TestDataRoot test;
    // From here on the current mask differs from the starting one, and the shell must still report
    // the starting one.
    const testing::ScopedUmask mask(077);
    const auto written = test.path() / "mask";
    EXPECT_TRUE(testing::launchForUserWithFile("sh -c 'umask > \"$0\"'", written));
    std::string text;
    // The file is polled for up to five seconds, since the launched program may write it after the
    // call returns.
    testing::pollUntil(
        [&] {
            std::ifstream in(written);
            std::getline(in, text);
            return !text.empty();
        },
        5s);
    char expected[8];
    // The mask is formatted as four octal digits, the form umask prints, such as 0022.
    std::snprintf(expected, sizeof expected, "%04o", static_cast<unsigned>(platform::userFileCreationMask()));
    EXPECT_EQ(text, expected);
}

TEST(DataFolderOwnership, AFolderOthersCanSwapOrFillIsNamedWithWhyAndOneTheyCannotIsAccepted) {
    // base/            0700, ours
    //   holder/        the folder the data folder is in, mode per case
    //     data/        the data folder, mode per case; absent for a folder not yet made
    //       Documents/ 0700; 0777 where the case opens it
    // Holder and data belong to our primary group, or to a group of others where the case says.
    struct Case {
        const char* name;
        mode_t holder;
        std::optional<mode_t> data;
        bool openDocuments;
        bool othersGroup;
        /// What the answer names, below base; empty: accepted.
        const char* named;
    };
    // A 01777 holder is accepted although every account can write into it, because the sticky bit
    // stops others from removing or renaming entries they do not own. 0775 folders are accepted
    // because the group is ours. The Documents case shows that folders below the data folder are
    // judged too.
    const Case cases[] = {
        {"ours alone", 0700, 0700, false, false, ""},
        {"ours, readable by others", 0755, 0755, false, false, ""},
        {"in a shared folder with the sticky bit, as /tmp", 01777, 0700, false, false, ""},
        {"in a folder others can write into", 0777, 0700, false, false, "holder"},
        {"in a folder a group of others can write into", 0770, 0700, false, true, "holder"},
        {"in a folder our own group can write into, as under a umask of 002", 0775, 0700, false, false, ""},
        {"open to others for writing", 0755, 0757, false, false, "holder/data"},
        {"open to a group of others for writing", 0755, 0770, false, true, "holder/data"},
        {"open to our own group for writing", 0755, 0775, false, false, ""},
        {"not made yet, in a folder others can write into", 0777, std::nullopt, false, false, "holder"},
        {"not made yet, in our own folder", 0700, std::nullopt, false, false, ""},
        {"holding a folder others can write into", 0700, 0700, true, false, "holder/data/Documents"},
    };
    // A group of others: "nogroup", which only root can give a folder. Our primary group counts
    // as ours only where it is private to us, as Debian makes it for each account.
    constexpr gid_t kOthersGroup = 65534;
    // Private only when the primary group bears our account's name and has no member but us. If
    // getpwuid or getgrgid fails, the group counts as not private.
    const bool ourGroupIsPrivate = [] {
        const passwd* account = ::getpwuid(::geteuid());
        const group* primary = account ? ::getgrgid(account->pw_gid) : nullptr;
        return primary && std::string(primary->gr_name) == account->pw_name &&
               (!primary->gr_mem[0] || (std::string(primary->gr_mem[0]) == account->pw_name && !primary->gr_mem[1]));
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a folder another group, so those cases are skipped for other users.
        if (c.othersGroup && ::geteuid() != 0)
            continue;
        // Cases whose group bit is set without another group assume our group is private, and they
        // are skipped where it is shared.
        if (!c.othersGroup && (c.holder & S_IWGRP || c.data.value_or(0) & S_IWGRP) && !ourGroupIsPrivate)
            continue;
        testing::TestDataRoot base;
        const auto holder = base.path() / "holder";
        const auto data = holder / "data";
        ASSERT_EQ(::mkdir(holder.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask, so chmod afterwards sets bits such as 01777 exactly.
        ASSERT_EQ(::chmod(holder.c_str(), c.holder), 0);
        if (c.othersGroup) {
            ASSERT_EQ(::chown(holder.c_str(), static_cast<uid_t>(-1), kOthersGroup), 0);
        }
        if (c.data) {
            ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((data / "Documents").c_str(), 0700), 0);
            if (c.othersGroup) {
                ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), kOthersGroup), 0);
            }
            ASSERT_EQ(::chmod(data.c_str(), *c.data), 0);
            if (c.openDocuments) {
                ASSERT_EQ(::chmod((data / "Documents").c_str(), 0777), 0);
            }
        }
        // The two answers are joined, so a case is accepted only when both are empty.
        const auto why = platform::DataFolderClaim(data).refusal() + platform::whyOthersCanChangeBelow(data);
        if (*c.named == '\0') {
            EXPECT_EQ(why, "");
        } else {
            const auto named = (base.path() / c.named).string();
            // Only the start is compared: the folder's full path under base, then the mode, whose
            // digits are not checked.
            EXPECT_TRUE(why.starts_with("other accounts can write into " + named + " (mode 0")) << why;
        }
    }
}

} // namespace
} // namespace quro
