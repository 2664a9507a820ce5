/*
 * Confines every relative path to Documents through a PathResolver built afresh on each call. It
 * then runs the requested filesystem operation with error codes instead of exceptions and logs
 * failures. Outside text passes through printable() before it reaches the console.
 * excludeFromBackup alone checks containment against the whole data root rather than Documents.
 */
#include "connection/FileSystem.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PathResolver.h"
#include "platform/PrivateFiles.h"

#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace quro {

namespace fs = std::filesystem;

namespace {

// Lives in the user namespace, so an unprivileged process may set it on files it owns.
constexpr const char* kExcludeFromBackupAttribute = "user.quro.excludeFromBackup";

// Covers bytes 0x00-0x1F and 0x7F. The unsigned cast keeps UTF-8 bytes of 0x80 and up from reading
// as negative and being replaced.
bool isControlCharacter(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Outside text may carry control characters that would break the console line.
std::string printable(std::string_view text) {
    std::string result(text);
    std::replace_if(result.begin(), result.end(), isControlCharacter, '?');
    return result;
}

platform::PathResolver documentsResolver() {
    return platform::PathResolver(platform::DataRoot::documents(), platform::PathResolver::BaseLink::refused);
}

std::optional<fs::path> resolveIn(const platform::PathResolver& documents, std::string_view relativePath) {
    auto path = documents.resolve(relativePath);
    if (!path)
        consoleLog("Path refused, outside Documents: " + printable(relativePath));
    return path;
}

std::string errnoDescription() { return std::error_code(errno, std::generic_category()).message(); }

platform::Date dateOf(const struct statx_timestamp& stamp) {
    // Adds the nanoseconds as a fraction of a second: tv_sec 1700000000 and tv_nsec 500000000 give
    // 1700000000.5.
    return platform::Date::fromSecondsSince1970(static_cast<double>(stamp.tv_sec) + stamp.tv_nsec / 1e9);
}

FileAttributes::Type typeOf(unsigned mode) {
    // Only the file-type bits are compared, so FIFOs, sockets and devices map to Other.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return FileAttributes::Type::Regular;
    case S_IFDIR:
        return FileAttributes::Type::Directory;
    case S_IFLNK:
        return FileAttributes::Type::SymbolicLink;
    default:
        return FileAttributes::Type::Other;
    }
}

// A "file://" URL, or an absolute path given as it is.
std::optional<std::string> localPathOf(std::string_view fileUrl, std::string& errorDescription) {
    const std::string text(fileUrl);
    // A leading slash is taken as a path as it stands, without checking that it exists;
    // containment is left to the caller.
    if (!text.empty() && text.front() == '/')
        return text;
    GError* error = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> path(g_filename_from_uri(text.c_str(), nullptr, &error), &g_free);
    if (!path) {
        errorDescription = error ? error->message : "not a local file URL";
        g_clear_error(&error);
        return std::nullopt;
    }
    return std::string(path.get());
}

} // namespace

std::string FileSystem::rootDocsPath() { return platform::DataRoot::documents().string(); }

bool FileSystem::isDocumentsFolderReadable() {
    const auto documents = platform::DataRoot::path() / "Documents";
    std::error_code error;
    // Also checking the error code means a stat failure, such as a parent that cannot be searched,
    // answers false like a plain non-folder.
    if (!fs::is_directory(documents, error) || error)
        return false;
    // Opening the listing shows the folder can be read. access() then also requires search
    // permission, without which listed names could not be opened.
    fs::directory_iterator listing(documents, error);
    return !error && ::access(documents.c_str(), R_OK | X_OK) == 0;
}

std::optional<std::string> FileSystem::getFileSystemPath(std::string_view relativePath) {
    // A control character would have to be shown as something else, and then names another file.
    if (std::any_of(relativePath.begin(), relativePath.end(), isControlCharacter)) {
        consoleLog("Path refused, control character: " + printable(relativePath));
        return std::nullopt;
    }
    auto path = resolveIn(documentsResolver(), relativePath);
    if (!path)
        return std::nullopt;
    return path->string();
}

// Only the text prefix is compared. With Documents at /data/Documents, "/data/Documents2/x" also
// starts with it and so is classed as not relative.
bool FileSystem::isPathRelative(std::string_view path) { return !path.starts_with(rootDocsPath()); }

bool FileSystem::excludeFromBackup(std::string_view fileUrl) {
    std::string errorDescription;
    auto path = localPathOf(fileUrl, errorDescription);
    // Containment is checked against the data root rather than Documents, so folders beside
    // Documents may be marked too.
    if (path && !platform::PathResolver(platform::DataRoot::path()).contains(*path)) {
        errorDescription = "outside the data folder: " + printable(*path);
        path.reset();
    }
    // Each failing step records its description and clears path, so the single log line below
    // covers all three causes.
    if (path && ::setxattr(path->c_str(), kExcludeFromBackupAttribute, "1", 1, 0) != 0) {
        errorDescription = errnoDescription();
        path.reset();
    }
    if (!path) {
        consoleLog("Failed to exclude url from iCloud backup " + printable(errorDescription));
        return false;
    }
    return true;
}

bool FileSystem::deleteFile(std::string_view relativePath) const {
    const auto documents = documentsResolver();
    const auto path = resolveIn(documents, relativePath);
    if (!path)
        return false;
    // Compared after resolution, so "", "." or any spelling that resolves to Documents is refused.
    if (*path == documents.base()) {
        consoleLog("Refusing to delete the Documents folder itself");
        return false;
    }
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present and can be
    // removed.
    if (fs::symlink_status(*path, error).type() == fs::file_type::not_found || error)
        return false;
    if (fs::is_directory(*path, error)) {
        fs::directory_iterator listing(*path, error);
        if (!error && listing != fs::directory_iterator())
            return false;
    }
    // Clears the error left by the listing attempt so it cannot leak into the removal's result.
    error.clear();
    const bool removed = fs::remove(*path, error);
    if (!removed) {
        // remove() answers false with no error when nothing was removed; an error is supplied so
        // the log line still gives a reason.
        if (!error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        consoleLog("Error deleting file at " + printable(path->string()) + ": " + error.message());
        return false;
    }
    consoleLog("File deleted at " + printable(path->string()));
    return true;
}

bool FileSystem::fileExists(std::string_view relativePath) const {
    const auto path = resolveIn(documentsResolver(), relativePath);
    if (!path)
        return false;
    std::error_code error;
    return fs::is_regular_file(*path, error) && !error;
}

std::optional<FileAttributes> FileSystem::getFileAttributes(std::string_view relativePath) const {
    const auto path = resolveIn(documentsResolver(), relativePath);
    if (!path)
        return std::nullopt;
    struct statx info {};
    // AT_SYMLINK_NOFOLLOW describes a link itself. STATX_BTIME is only requested; stx_mask reports
    // whether the filesystem supplied it.
    if (::statx(AT_FDCWD, path->c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        const auto description = errnoDescription();
        consoleLog("File Attributes Error for item at path " + printable(path->string()) + ": --- " + description);
        return std::nullopt;
    }
    FileAttributes attributes;
    attributes.size = info.stx_size;
    attributes.modificationDate = dateOf(info.stx_mtime);
    if (info.stx_mask & STATX_BTIME)
        attributes.creationDate = dateOf(info.stx_btime);
    attributes.type = typeOf(info.stx_mode);
    attributes.permissions = info.stx_mode & 07777;
    return attributes;
}

bool FileSystem::createDirectory(std::string_view relativePath) const {
    const auto path = resolveIn(documentsResolver(), relativePath);
    if (!path)
        return false;
    std::error_code error;
    platform::createPrivateFolders(*path, error);
    // The type is checked afterwards, so an existing non-folder at the path is reported as
    // not_a_directory instead of success.
    if (!error && !fs::is_directory(*path, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
        consoleLog("Create Directory Error at path " + printable(path->string()) + ": --- " + error.message());
        return false;
    }
    consoleLog("Create Directory successful at path: " + printable(path->string()));
    return true;
}

} // namespace quro
