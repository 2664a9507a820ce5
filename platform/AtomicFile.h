// Files that appear whole or not at all, also across a power loss.
//
// A file is written (or a finished download moved) beside its final name, flushed to the disk,
// renamed over the final name, and then the folder is flushed so that the rename itself lasts.
// Without the first flush a crash soon after the rename can leave an empty or short file under
// the final name; without the last the old file can come back.
//
// Threads: any thread; nothing is shared except the test observer, which is set before use.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace quro::platform {

/// Replaces `file` with `contents` (mode 0600, readable and writable by this user only). The
/// folder must exist. On failure `file` is untouched, nothing is left beside it, and the error
/// is returned.
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

/// Puts the finished file `source` at `destination`, replacing what is there: flushes `source`,
/// renames it (on another file system: copies it to a new file beside `destination`, flushes that
/// and renames it, leaving `source` where it was), then flushes the destination's folder. The folder must exist. On failure
/// `destination` is untouched and the error is returned; `source` may then be gone only when it
/// was renamed and the folder flush alone failed.
std::error_code moveFileIntoPlace(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Flushes a folder's entries (names made, renamed or removed in it) to the disk.
std::error_code syncFolder(const std::filesystem::path& folder);

/// For tests: called with the path of every file or folder these helpers have just flushed,
/// on the thread that flushed it. An empty function (the default) stops the reports.
void setSyncObserverForTesting(std::function<void(const std::filesystem::path& flushed)> observer);

} // namespace quro::platform
