// Artwork for the desktop's now-playing display, always as a local file: the display is readable by
// every process of the user, so a server's artwork address (which may carry an access token) never
// reaches it; the image is fetched and kept under Caches/artwork, named by a digest of its address.
//
// Addresses, as the page and the play queue give them:
//  - "": no image;
//  - "http://" or "https://": fetched with the shared URL session (TLS verified); a body that is
//    not an image, or is larger than `kMaxImageBytes`, gives none (the transfer stops as soon as
//    the body passes the limit);
//  - "file://" followed by a path: that file, when it lies inside the data folder (PathResolver);
//  - anything else: a path inside Documents ("/a.jpg" and "a.jpg" both name Documents/a.jpg); a
//    path leaving Documents gives none.
// A file must exist, be a regular file and hold an image.
//
// Threads: `load` returns at once; the completion runs once, on a background queue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quro {

class NowPlayingArtwork {
public:
    /// The "file://" URL of the image, or none.
    using Completion = std::function<void(std::optional<std::string> artUrl)>;

    static constexpr std::size_t kMaxImageBytes = 16 * 1024 * 1024;

    static void load(const std::string& url, Completion completion);

    /// The local image file an address names without fetching (file and Documents addresses), or
    /// none: for "", remote addresses, refused paths and files that are not images.
    static std::optional<std::filesystem::path> localImage(const std::string& url);

    /// Where the fetched image of `url` is kept.
    static std::filesystem::path cacheFile(const std::string& url);

    /// The "file://" URL of a local path.
    static std::optional<std::string> fileUrl(const std::filesystem::path& path);
};

} // namespace quro
