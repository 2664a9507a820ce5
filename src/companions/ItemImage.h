// A library item's artwork: where it lies on the item's server, and its download into the item's
// in-memory `image`.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "companions/MediaSource.h"
#include "platform/HttpSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro {

using ItemImageData = std::shared_ptr<const BaseItemDto::Image>;

/// The artwork URL of `item` on its own server (`MediaSource::imageUrl`); none when `source` knows
/// no client for the item's server or the item has no artwork. The URL carries the access token:
/// use it to download, never show, store or hand it on.
std::optional<std::string> primaryImageUrl(const BaseItemDto& item, const MediaSource& source);

/// Starts a download of `url` on `session` and returns at once. When it ends the body becomes the
/// item's `image` when it is a picture that can be decoded, else none (no body, a failed request,
/// or a body that is no picture; the status is not examined). The item is written and
/// `completion` called with its `image` on the main queue, so that readers of the item on the main
/// thread never race the download.
void loadImage(const std::shared_ptr<BaseItemDto>& item, const std::string& url, platform::HttpSession& session,
               std::function<void(ItemImageData image)> completion);

/// `data` as an image, or none when it is empty or cannot be decoded as a picture. Any thread.
ItemImageData imageFromData(std::string_view data);

/// The picture as PNG file bytes (PNG data passes as it is); none when it cannot be decoded.
std::optional<BaseItemDto::Image> pngData(const BaseItemDto::Image& image);

} // namespace quro
