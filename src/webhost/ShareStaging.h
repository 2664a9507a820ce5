// The files of one share, as the page names them, turned into files the desktop can hand on.
//
// A file text is, by its start: "http" a remote file (http or https only), fetched with the
// shared session (TLS verified) and staged; "www/" a file of the bundled web client; "file://" a
// local file URL; "data:" a data URI ("data:TYPE;base64,BYTES"), staged as "file.EXT" (EXT the
// part of TYPE after its "/"); anything else a local path. Local files (URL or path) are used in
// place, and only when they lie inside our own folders (Documents, Library, tmp, the web
// client), through the path resolver: a path elsewhere, with "..", or through a link that leaves
// them, is refused. A relative path is taken below Documents.
//
// Staged files stay inside one folder of our tmp folder made for this share ("share-XXXXXX"):
// names are reduced to safe ones and never overwrite each other. A data URI is bounded to
// `kMaxDataUriBytes` decoded bytes, a remote file to `kMaxRemoteBytes` (its transfer stops as
// soon as it passes the limit); a larger one, a failed fetch or an answer other than 2xx yields no
// file. `cleanupStoredFiles` removes the whole
// folder, so no staged file outlives its share.
//
// Threads: `getFile` blocks (a fetch waits for the session); call it off the main thread. One
// share at a time per object.
#pragma once

#include "platform/HttpSession.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

struct SharedFile {
    std::filesystem::path path;
    /// The bytes are a picture (PNG, JPEG, GIF, WebP, BMP).
    bool isImage = false;
    /// The file was written for this share and goes with `cleanupStoredFiles`.
    bool staged = false;
};

class ShareStaging {
public:
    static constexpr std::size_t kMaxDataUriBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaxRemoteBytes = 512 * 1024 * 1024;

    struct Folders {
        /// The bundled web client's folder ("www/" texts).
        std::filesystem::path www;
        /// Where local files may lie; the first one holds relative paths (Documents).
        std::vector<std::filesystem::path> readable;
        /// Our tmp folder, which holds the staging folder.
        std::filesystem::path tmp;
    };

    /// The application's folders (DataRoot) and `www`.
    static Folders applicationFolders(const std::filesystem::path& www);

    /// A remote file longer than `maximumRemoteBytes` is refused as soon as that shows.
    ShareStaging(Folders folders, std::shared_ptr<platform::HttpSession> session,
                 std::uint64_t maximumRemoteBytes = kMaxRemoteBytes);
    /// Removes what is still staged.
    ~ShareStaging();
    ShareStaging(const ShareStaging&) = delete;
    ShareStaging& operator=(const ShareStaging&) = delete;

    /// The file a text names, staged when it must be; none when refused or unreadable.
    std::optional<SharedFile> getFile(std::string_view text);

    /// Removes the staging folder and everything in it.
    void cleanupStoredFiles();

    /// The staging folder; none before the first staged file.
    const std::optional<std::filesystem::path>& stagingFolder() const { return stagingFolder_; }

    /// Strict standard base64 (no white space, padding where due); none when malformed.
    static std::optional<std::string> dataFromBase64String(std::string_view text);

private:
    std::optional<SharedFile> localFile(const std::filesystem::path& path) const;
    std::optional<SharedFile> remoteFile(const std::string& url);
    std::optional<SharedFile> dataUri(std::string_view text);
    std::optional<std::filesystem::path> storeInFile(const std::string& name, std::string_view bytes);
    std::optional<std::filesystem::path> stagingPath(const std::string& name);

    Folders folders_;
    std::shared_ptr<platform::HttpSession> session_;
    std::uint64_t maximumRemoteBytes_;
    std::optional<std::filesystem::path> stagingFolder_;
};

} // namespace quro
