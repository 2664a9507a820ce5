/*
 * Names a media item as its server id and server item id joined by "/", and splits such a name
 * back apart.
 */
#include "companions/MediaItemIdentifier.h"

namespace quro {

std::string mediaItemIdentifier(const BaseItemDto& item) {
    // Example: ServerId "s1" and server item id "42" give "s1/42".
    return item.ServerId + "/" + item.serverItemId();
}

std::optional<MediaItemIdentifier> MediaItemIdentifier::parse(std::string_view identifier) {
    const auto first = identifier.find('/');
    if (first == std::string_view::npos)
        return std::nullopt;
    // The server is the text before the first "/" and the item the text after the last, so "a/b/c"
    // gives "a" and "c", and "s1/" gives an empty item.
    const auto last = identifier.rfind('/');
    return MediaItemIdentifier{std::string(identifier.substr(0, first)), std::string(identifier.substr(last + 1))};
}

} // namespace quro
