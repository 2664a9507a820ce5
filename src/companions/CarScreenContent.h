// What the browse tree and the content manager tell the car screen: the tree changed, one item's
// look changed, or playback started with these items.
#pragma once

#include "companions/ContentItem.h"

#include <string>
#include <vector>

namespace quro {

/// Threads: called on the main thread only.
class CarScreenContent {
public:
    virtual ~CarScreenContent() = default;

    /// Children changed somewhere: the screen asks again from the root.
    virtual void reloadData() = 0;
    /// `item` (by its identifier) now looks different, for instance its artwork arrived.
    virtual void contentItemChanged(const ContentItem& item) = 0;
    /// The media identifiers of the queue that started playing, in queue order.
    virtual void setNowPlayingIdentifiers(const std::vector<std::string>& identifiers) = 0;
};

} // namespace quro
