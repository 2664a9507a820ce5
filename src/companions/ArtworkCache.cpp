/*
 * Makes the folder private, names the file by the key's SHA-256 hex digest plus an extension
 * chosen from the picture's first bytes, and writes it atomically.
 */
#include "companions/ArtworkCache.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"

#include <glib.h>

#include <sys/stat.h>

namespace quro {
namespace {

// Recognizes the PNG and JPEG signatures. Anything else, including an empty image, gets ".img".
std::string_view extensionOf(const BaseItemDto::Image& image) {
    if (image.size() >= 4 && image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G')
        return ".png";
    if (image.size() >= 3 && image[0] == 0xff && image[1] == 0xd8 && image[2] == 0xff)
        return ".jpg";
    return ".img";
}

} // namespace

ArtworkCache::ArtworkCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> ArtworkCache::store(std::string_view key, const BaseItemDto::Image& image) const {
    std::error_code error;
    if (!platform::createPrivateFolders(folder_, error)) {
        log("Cannot make the artwork folder: " + error.message(), "ArtworkCache");
        return std::nullopt;
    }
    // The digest is a newly allocated hex string, copied into the path and then freed. One key
    // stored once as PNG and once as JPEG yields two different files, since the extension is part
    // of the name.
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
    auto file = folder_ / (std::string(digest) + std::string(extensionOf(image)));
    g_free(digest);
    error = platform::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    if (error) {
        log("Cannot write artwork: " + error.message(), "ArtworkCache");
        return std::nullopt;
    }
    return file;
}

} // namespace quro
