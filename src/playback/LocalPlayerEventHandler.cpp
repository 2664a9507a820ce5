#include "playback/LocalPlayerEventHandler.h"

#include "platform/MainQueue.h"

namespace quro {

std::shared_ptr<LocalPlayerEventHandler> LocalPlayerEventHandler::make(
    std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate, std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
    std::function<void()> enableScreenMirroring, Options options) {
    std::shared_ptr<LocalPlayerEventHandler> handler(new LocalPlayerEventHandler(
        std::move(jsEventDelegate), std::move(videoPresenterDelegate), std::move(enableScreenMirroring), std::move(options)));
    handler->observeApplicationActivation();
    return handler;
}

LocalPlayerEventHandler::LocalPlayerEventHandler(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                 std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                                                 std::function<void()> enableScreenMirroring, Options options)
    : PlayerEventHandler(std::move(jsEventDelegate), std::move(videoPresenterDelegate), std::move(options))
    , enableScreenMirroring_(std::move(enableScreenMirroring)) {}

void LocalPlayerEventHandler::onShutdown() {
    if (enableScreenMirroring_)
        platform::MainQueue::async(enableScreenMirroring_);
}

} // namespace quro
