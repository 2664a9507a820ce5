// The application's own files: paths relative to Documents, and the few operations on them that
// the downloads, the offline sync, playback and the page need.
#pragma once

#include "platform/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// What `FileSystem::getFileAttributes` answers about one item (a link is described itself, not
/// its target).
struct FileAttributes {
    enum class Type { Regular, Directory, SymbolicLink, Other };

    std::uintmax_t size = 0;
    platform::Date modificationDate;
    /// None on filesystems that record no birth time.
    std::optional<platform::Date> creationDate;
    Type type = Type::Other;
    /// POSIX permission bits (mode & 07777).
    unsigned permissions = 0;
};

/// Documents is DataRoot::documents(), looked up on every call so that it follows the data root.
///
/// Relative paths may come from the page or a server, so every one goes through the confining
/// resolver (platform/PathResolver.h): a path with a ".." component, a NUL, an absolute path, or
/// one that a symbolic link carries out of Documents is refused; the refusal is logged once
/// ("Path refused, outside Documents: ..."), and the operation answers false or none. Paths are
/// taken as already decoded text.
///
/// Operations never throw; failures answer false or none and write a console line. Safe to call
/// from any thread (no state).
class FileSystem {
public:
    /// Absolute path of Documents, without a trailing separator.
    static std::string rootDocsPath();

    /// True when Documents exists as a folder whose listing can be read. Unlike every other
    /// operation this one never creates Documents, so that a folder that went away (an unmounted
    /// disk, a deleted tree) is told apart from one that holds nothing.
    static bool isDocumentsFolderReadable();

    /// Documents joined with `relativePath`; none when the path is refused, and when it holds a
    /// control character (U+0000-U+001F, U+007F: logged "Path refused, control character: ...").
    /// "" and "." give Documents itself.
    static std::optional<std::string> getFileSystemPath(std::string_view relativePath);

    /// True when `path` does not begin with the Documents path, as plain text: a classifier for
    /// paths the application made itself, not a containment check (that is the resolver's).
    static bool isPathRelative(std::string_view path);

    /// Marks a file or folder as not to be backed up. Linux has no system-wide backup flag, so the
    /// mark is the extended attribute "user.quro.excludeFromBackup" = "1", which backup tools can be
    /// told to honour. `fileUrl` is a "file://" URL or an absolute path, and must lie inside the data
    /// root. True when the attribute was set; false when the URL is not a local file, lies outside,
    /// or the filesystem refuses user attributes (logged).
    static bool excludeFromBackup(std::string_view fileUrl);

    /// Removes a file, a link, or an empty folder. False when nothing is there, for a folder with
    /// entries (a folder whose listing cannot be read counts as empty, and its removal then fails
    /// and is logged), for Documents itself, and when the removal fails.
    bool deleteFile(std::string_view relativePath) const;

    /// True for an existing regular file (links followed); false for folders, FIFOs, sockets and
    /// devices.
    bool fileExists(std::string_view relativePath) const;

    /// The item's attributes, or none when it cannot be read (logged).
    std::optional<FileAttributes> getFileAttributes(std::string_view relativePath) const;

    /// Creates the folder and any missing parents. True when the folder exists afterwards,
    /// including when it already existed.
    bool createDirectory(std::string_view relativePath) const;
};

} // namespace quro
