/*
 * Implements the playback delegate. A video request is checked for a plain item id, turned into a
 * page script that calls playbackManager.play with full-screen options, and sent through the
 * web-view channel. An audio queue goes to the playback manager after local playback is selected.
 * Both collaborators are weak, so either request reports failure when its target is gone.
 */
#include "companions/PlaybackIntentHandler.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

PlaybackIntentHandler::PlaybackIntentHandler(std::weak_ptr<PlaybackManager> playbackManager,
                                             std::weak_ptr<WebViewMessageDelegate> webViewMessageDelegate)
    : playbackManager_(std::move(playbackManager))
    , webViewMessageDelegate_(std::move(webViewMessageDelegate)) {}

bool PlaybackIntentHandler::isPlainItemId(std::string_view id) {
    if (id.empty())
        return false;
    // Only ASCII ranges pass. Bytes of multi-byte UTF-8 characters fall outside them, so such ids
    // are refused.
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string PlaybackIntentHandler::playVideoScript(const std::string& serverId, const std::string& itemId) {
    // The id travels as a one-element ids array, and the whole options object becomes one JSON
    // literal argument to the page entry point.
    const json::Value options{{"fullscreen", true}, {"serverId", serverId}, {"ids", json::Value::array({itemId})}};
    return pageScript(pageEntry::playbackManagerPlay, {jsJsonLiteral(options)});
}

bool PlaybackIntentHandler::playVideo(const std::string& serverId, const std::string& itemId) {
    if (!isPlainItemId(itemId)) {
        log("Refused a movie request whose item id is not plain", "PlaybackIntentHandler");
        return false;
    }
    const auto page = webViewMessageDelegate_.lock();
    if (!page)
        return false;
    page->respondToWebview(playVideoScript(serverId, itemId));
    return true;
}

void PlaybackIntentHandler::playMusicQueue(const std::shared_ptr<ApiClient>& apiClient,
                                           const std::vector<std::shared_ptr<BaseItemDto>>& items,
                                           std::function<void(bool success)> completion) {
    const auto manager = playbackManager_.lock();
    if (!manager) {
        completion(false);
        return;
    }
    // No player id here, unlike the car screen's carplay.
    manager->setPlaybackIsLocal(true, std::nullopt);
    // The queue starts at its first item; the completion is moved straight through and hears the
    // manager's result.
    manager->playMusicQueue(apiClient, items, 0, 0, std::move(completion));
}

} // namespace quro
