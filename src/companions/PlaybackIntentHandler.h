// The application's PlaybackIntentDelegate: a movie goes to the page's own player as a script, an
// audio queue to the native player through the playback manager.
//
// The movie script carries the item id as a quoted literal, and only an id that is plain (letters,
// digits, "-", "_"; see `isPlainItemId`): anything else is refused and logged, since an id comes
// from another process and would otherwise run as script in the page.
//
// Threads: any; the page channel moves its work to the main queue itself.
#pragma once

#include "companions/PlaybackIntentDelegate.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "playback/PlaybackManager.h"

#include <memory>
#include <string_view>

namespace quro {

class PlaybackIntentHandler : public PlaybackIntentDelegate {
public:
    /// Both held weakly.
    PlaybackIntentHandler(std::weak_ptr<PlaybackManager> playbackManager,
                          std::weak_ptr<WebViewMessageDelegate> webViewMessageDelegate);

    /// Letters, digits, "-" and "_", at least one.
    static bool isPlainItemId(std::string_view id);

    /// The page's playbackManager.play for one item, full screen.
    static std::string playVideoScript(const std::string& serverId, const std::string& itemId);

    bool playVideo(const std::string& serverId, const std::string& itemId) override;
    void playMusicQueue(const std::shared_ptr<ApiClient>& apiClient, const std::vector<std::shared_ptr<BaseItemDto>>& items,
                        std::function<void(bool success)> completion) override;

private:
    std::weak_ptr<PlaybackManager> playbackManager_;
    std::weak_ptr<WebViewMessageDelegate> webViewMessageDelegate_;
};

} // namespace quro
