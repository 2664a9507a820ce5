// Where the playback manager tells the voice assistant what was played, so that it can suggest it
// later. The manager hands over the library item once it has it; a sink may load artwork or talk to
// the assistant on its own queue. No sink exists on this system yet: the manager then makes no
// donation and no look-up for one.
#pragma once

#include "QuroKitModel/BaseItemDto.h"

#include <memory>

namespace quro {

class PlaybackSuggestions {
public:
    virtual ~PlaybackSuggestions() = default;

    /// Called from the main queue or an API client's completion queue; returns at once.
    virtual void donate(const std::shared_ptr<BaseItemDto>& item) = 0;
};

} // namespace quro
