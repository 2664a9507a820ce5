// The data folder is the user's alone, as a browser's profile is: the web view's storage in it
// holds the server token, Documents the downloaded media.
//
// Three parts: the process makes everything private by default (a file-creation mask of 077,
// set in main before any thread or web process starts, so that the web engine's own processes
// inherit it); our own folders and files get explicit modes too (0700, 0600), so that they stay
// private in tests and wherever the mask was not set; and a data folder that an earlier version
// (or the user) left readable to others is closed once at start. A data folder that another
// account could have written into is not ours to close: what is in it may be theirs, so the
// application refuses it before it reads anything there (see DataFolderClaim). What we hand to
// the user outside the data folder (a file saved where they chose, a program they open a file
// with) keeps the mask the process started with.
//
// Threads: `keepNewFilesPrivate` once, first thing in main; the rest from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>

namespace quro::platform {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

/// Sets the process's file-creation mask to 077. Before any thread starts: the mask is shared by
/// every thread, and children (the web engine's processes) take it over.
void keepNewFilesPrivate();

/// The file-creation mask the process started with, as the user's desktop set it.
mode_t userFileCreationMask();

/// Sets the mask back to `userFileCreationMask()`; async-signal-safe, for a child between fork
/// and exec that runs a program for the user.
void restoreUserFileCreationMask();

/// The mode a file the user asked for outside the data folder gets: 0666 under the user's mask.
mode_t userFileMode();

/// Makes `folder` and each missing parent, each 0700; existing ones are left as they are.
/// True when `folder` is a folder afterwards.
bool createPrivateFolders(const std::filesystem::path& folder, std::error_code& error);

/// Why an account other than ours (root aside) can write into the entry that `info` describes,
/// named `path`, or empty when none can: its mode, or its access control list, read through `fd`
/// (-1: from `path`, not following a link). A group that holds us alone (our primary group, named
/// as our account, with no other member and no other account's primary group, as a umask of 002
/// leaves) counts as ours. `ours`: the entry is the data folder or in it, where what is made in a
/// folder takes over its default access list, which counts too.
std::string whyOthersCanWriteInto(const std::filesystem::path& path, const struct stat& info, int fd, bool ours);

/// "`path` belongs to another account (its name)".
std::string belongsToAnotherAccount(const std::filesystem::path& path, uid_t owner);

/// Why another account could change what the data folder `root` holds (see DataFolderClaim for
/// the folder itself), or empty when none can: an entry of another account (root excepted), a
/// folder or file that others may write (`whyOthersCanWriteInto`), or a link that leads out of
/// the folder (what opens the entry by its name would go there). Links are not followed.
std::string whyOthersCanChangeBelow(const std::filesystem::path& root);

/// Takes group and other permissions off `root` and everything below it that this user owns,
/// without following a symbolic link below `root` (nor changing the link). Answers how many
/// entries it changed.
std::size_t makeTreePrivate(const std::filesystem::path& root);

} // namespace quro::platform
