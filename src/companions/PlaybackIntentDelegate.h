// What a resolved play-media request needs of the application: a video in the page, or library
// items as a native audio queue.
#pragma once

#include "QuroKitModel/BaseItemDto.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quro {

class ApiClient;

class PlaybackIntentDelegate {
public:
    virtual ~PlaybackIntentDelegate() = default;
    /// Plays one video of `serverId` in the page, full screen; false when the request was refused
    /// or there is no page to hand it to.
    virtual bool playVideo(const std::string& serverId, const std::string& itemId) = 0;
    /// Plays `items` of the client's server as a native audio queue; `completion` hears once
    /// whether it started.
    virtual void playMusicQueue(const std::shared_ptr<ApiClient>& apiClient,
                                const std::vector<std::shared_ptr<BaseItemDto>>& items,
                                std::function<void(bool success)> completion) = 0;
};

} // namespace quro
