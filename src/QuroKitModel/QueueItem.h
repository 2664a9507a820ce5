// One element of the now-playing queue inside a playback report.
#pragma once

#include "platform/Json.h"

#include <string>

namespace quro {

struct QueueItem {
    std::string Id;             ///< the library item's id
    std::string PlaylistItemId; ///< the entry's id within the queue

    QueueItem(std::string Id, std::string PlaylistItemId);

    /// Both keys required strings.
    static QueueItem decode(const json::Decoder& decoder);
    /// Both keys always.
    void encode(json::Encoder& encoder) const;

    bool operator==(const QueueItem&) const = default;
};

} // namespace quro
