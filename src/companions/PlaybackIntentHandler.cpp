#include "companions/PlaybackIntentHandler.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"

namespace quro {

PlaybackIntentHandler::PlaybackIntentHandler(std::weak_ptr<PlaybackManager> playbackManager,
                                             std::weak_ptr<WebViewMessageDelegate> webViewMessageDelegate)
    : playbackManager_(std::move(playbackManager))
    , webViewMessageDelegate_(std::move(webViewMessageDelegate)) {}

bool PlaybackIntentHandler::isPlainItemId(std::string_view id) {
    if (id.empty())
        return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string PlaybackIntentHandler::playVideoScript(const std::string& serverId, const std::string& itemId) {
    return "    require(['playbackManager'], function(playbackManager) {\n"
           "        playbackManager.play({\n"
           "            fullscreen: true,\n"
           "            serverId: " + jsStringLiteral(serverId) + ",\n"
           "            ids: [" + jsStringLiteral(itemId) + "]\n"
           "        });\n"
           "    });";
}

void PlaybackIntentHandler::playVideo(const std::string& serverId, const std::string& itemId) {
    if (!isPlainItemId(itemId)) {
        log("Refused a movie request whose item id is not plain", "PlaybackIntentHandler");
        return;
    }
    if (const auto page = webViewMessageDelegate_.lock())
        page->respondToWebview(playVideoScript(serverId, itemId));
}

void PlaybackIntentHandler::playMusicQueue(const std::shared_ptr<ApiClient>& apiClient,
                                           const std::vector<std::shared_ptr<BaseItemDto>>& items,
                                           std::function<void(bool success)> completion) {
    const auto manager = playbackManager_.lock();
    if (!manager) {
        completion(false);
        return;
    }
    manager->setPlaybackIsLocal(true, std::nullopt);
    manager->playMusicQueue(apiClient, items, 0, 0, std::move(completion));
}

} // namespace quro
