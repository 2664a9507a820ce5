#include "playback/NowPlayingArtwork.h"

#include "connection/NSURLSession.h"
#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/NoDestructor.h"
#include "platform/PathResolver.h"
#include "platform/PrivateFiles.h"
#include "platform/SerialQueue.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

namespace quro {
namespace {

bool holdsImage(const std::string& bytes) {
    // The whole body is decoded. It counts as an image only if writing and closing both succeed
    // and a pixbuf results; the loader is released in every case.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                                 nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    const bool image = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    g_object_unref(loader);
    return image;
}

bool isImageFile(const std::filesystem::path& path) {
    if (!platform::PathResolver::isRegularFile(path))
        return false;
    gint width = 0;
    gint height = 0;
    // Reads only the image header. A format that is not recognised, or a zero size, is rejected.
    return gdk_pixbuf_get_file_info(path.c_str(), &width, &height) != nullptr && width > 0 && height > 0;
}

platform::SerialQueue& fileQueue() {
    // A single serial queue, never destroyed, so local checks run one at a time off the caller's
    // thread.
    static platform::NoDestructor<platform::SerialQueue> queue("org.quro.client.artwork");
    return *queue;
}

void fetch(const std::string& url, NowPlayingArtwork::Completion completion) {
    auto session = NSURLSession::defaultSession();
    platform::HttpRequest request(url);
    request.maximumBodyBytes = NowPlayingArtwork::kMaxImageBytes;
    auto task = session->dataTask(std::move(request), [url, completion](platform::HttpResult result) {
        // `statusCode / 100 == 2` accepts 200 to 299. The size is checked again here, beyond the
        // request's own limit.
        const bool ok = !result.error && result.response && result.response->statusCode / 100 == 2 &&
                        !result.data.empty() && result.data.size() <= NowPlayingArtwork::kMaxImageBytes &&
                        holdsImage(result.data);
        if (!ok) {
            completion(std::nullopt);
            return;
        }
        const auto file = NowPlayingArtwork::cacheFile(url);
        std::error_code error;
        platform::createPrivateFolders(file.parent_path(), error);
        // A true result from writeFileAtomically is treated as a failed write.
        if (error || platform::writeFileAtomically(file, result.data)) {
            completion(std::nullopt);
            return;
        }
        completion(NowPlayingArtwork::fileUrl(file));
    });
    task->resume();
}

} // namespace

std::filesystem::path NowPlayingArtwork::cacheFile(const std::string& url) {
    // The SHA-256 hex digest of the address: the same address always maps to the same file, so a
    // later fetch replaces it.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, url.c_str(), static_cast<gssize>(url.size()));
    const std::filesystem::path file = platform::DataRoot::caches() / "artwork" / (std::string(digest) + ".image");
    g_free(digest);
    return file;
}

std::optional<std::string> NowPlayingArtwork::fileUrl(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return std::nullopt;
    std::string text(uri);
    g_free(uri);
    return text;
}

std::optional<std::filesystem::path> NowPlayingArtwork::localImage(const std::string& url) {
    if (url.empty() || url.starts_with("http://") || url.starts_with("https://"))
        return std::nullopt;
    std::optional<std::filesystem::path> file;
    if (url.starts_with("file://")) {
        // The text after the scheme is used as the path without decoding. It must be absolute and
        // lie inside the data folder.
        const std::filesystem::path path = url.substr(std::string_view("file://").size());
        if (path.is_absolute() && platform::PathResolver(platform::DataRoot::path()).contains(path))
            file = path;
    } else {
        // Documents and the page's path meet at one separator, whether or not the path starts with one.
        const auto relative = std::string_view(url).substr(url.starts_with('/') ? 1 : 0);
        file = platform::PathResolver(platform::DataRoot::documents(), platform::PathResolver::BaseLink::refused)
                   .resolve(relative);
    }
    if (!file || !isImageFile(*file))
        return std::nullopt;
    return file;
}

void NowPlayingArtwork::load(const std::string& url, Completion completion) {
    if (url.starts_with("http://") || url.starts_with("https://")) {
        fetch(url, std::move(completion));
        return;
    }
    // `url` is copied into the task so it outlives the caller.
    fileQueue().async([url, completion = std::move(completion)] {
        const auto file = localImage(url);
        completion(file ? fileUrl(*file) : std::nullopt);
    });
}

} // namespace quro
