// One text that names a library item together with its server, as the car screen's playable items,
// voice media items and suggestions carry it: the server id, "/", then the item id without its
// "local:" prefix.
#pragma once

#include "QuroKitModel/BaseItemDto.h"

#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// `ServerId` + "/" + `serverItemId()`.
std::string mediaItemIdentifier(const BaseItemDto& item);

/// A media identifier read back: the text before the first "/" is the server id, the text after
/// the last "/" the item id (so an id holding "/" reads as its last part).
struct MediaItemIdentifier {
    std::string serverId;
    std::string itemId;

    /// None for a text without "/". Either part may be empty; callers that use the parts as
    /// names check them themselves.
    static std::optional<MediaItemIdentifier> parse(std::string_view identifier);
};

} // namespace quro
