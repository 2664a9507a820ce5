/*
 * Checks, converts and downloads item artwork with gdk-pixbuf. `decode` is the common step:
 * `imageFromData` uses it only to validate bytes, and `pngData` uses it to re-encode them.
 * `loadImage` downloads on the session and validates the body on the session's callback, then
 * moves to the main queue to write `item->image` and call the completion.
 */
#include "companions/ItemImage.h"

#include "platform/MainQueue.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>

namespace quro {
namespace {

// The eight-byte signature that every PNG file begins with.
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

/// Decodes `data` fully; null when it is no picture. The caller unrefs.
GdkPixbuf* decode(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Both steps must succeed. Closing finishes the decode, so a truncated picture fails there.
    const bool written = gdk_pixbuf_loader_write(loader, data, size, nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf, so a reference is taken before the loader is released.
    if (pixbuf)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

} // namespace

std::optional<std::string> primaryImageUrl(const BaseItemDto& item, const MediaSource& source) {
    auto client = source.apiClient(item.ServerId);
    if (!client)
        return std::nullopt;
    return MediaSource::imageUrl(item, *client);
}

// Decodes only to validate the bytes. The image returned is the original data, so a JPEG stays a
// JPEG.
ItemImageData imageFromData(std::string_view data) {
    GdkPixbuf* pixbuf = decode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!pixbuf)
        return nullptr;
    g_object_unref(pixbuf);
    return std::make_shared<const BaseItemDto::Image>(data.begin(), data.end());
}

std::optional<BaseItemDto::Image> pngData(const BaseItemDto::Image& image) {
    // Bytes that are longer than the signature, start with it and decode are returned unchanged.
    // Anything else is decoded and re-encoded as PNG. A PNG that fails to decode also fails below
    // and gives none.
    if (image.size() > kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), image.begin()) &&
        imageFromData(std::string_view(reinterpret_cast<const char*>(image.data()), image.size())))
        return image;
    GdkPixbuf* pixbuf = decode(image.data(), image.size());
    if (!pixbuf)
        return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    // The buffer is allocated by gdk-pixbuf, copied out, then freed with `g_free`.
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved)
        return std::nullopt;
    BaseItemDto::Image png(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return png;
}

void loadImage(const std::shared_ptr<BaseItemDto>& item, const std::string& url, platform::HttpSession& session,
               std::function<void(ItemImageData image)> completion) {
    // Decoding runs on whatever thread the session completes on, and only the write moves to the
    // main queue. A failed request leaves the body empty, so `image` becomes none and replaces any
    // earlier picture.
    auto task = session.dataTask(platform::HttpRequest(url),
                                 [item, completion = std::move(completion)](platform::HttpResult result) mutable {
                                     auto image = imageFromData(result.data);
                                     platform::MainQueue::async([item, image, completion = std::move(completion)] {
                                         item->image = image;
                                         if (completion)
                                             completion(item->image);
                                     });
                                 });
    // This starts the request; the function returns without waiting for it.
    task->resume();
}

} // namespace quro
