/*
 * Builds the application's player event handler, which after each shutdown queues a stored
 * callback on the main queue. make constructs the handler and then starts observing application
 * activation. forHost wires that callback to a host it holds only weakly.
 */
#include "playback/LocalPlayerEventHandler.h"

#include "platform/MainQueue.h"
#include "webhost/MyMainViewController.h"

namespace quro {

std::shared_ptr<LocalPlayerEventHandler> LocalPlayerEventHandler::make(
    std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate, std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
    std::function<void()> enableScreenMirroring, Options options) {
    // The constructor is private, so the object is made with new inside make rather than with
    // make_shared.
    std::shared_ptr<LocalPlayerEventHandler> handler(new LocalPlayerEventHandler(
        std::move(jsEventDelegate), std::move(videoPresenterDelegate), std::move(enableScreenMirroring), std::move(options)));
    // This runs only once the handler is owned by a shared pointer.
    handler->observeApplicationActivation();
    return handler;
}

std::shared_ptr<LocalPlayerEventHandler> LocalPlayerEventHandler::forHost(
    std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate, const std::shared_ptr<MyMainViewController>& host) {
    // Capturing the host weakly keeps the callback from keeping it alive; once the host is gone,
    // the callback does nothing.
    std::weak_ptr<MyMainViewController> weakHost = host;
    return make(std::move(jsEventDelegate), host, [weakHost] {
        if (auto kept = weakHost.lock())
            kept->enableScreenMirroring();
    });
}

LocalPlayerEventHandler::LocalPlayerEventHandler(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                 std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                                                 std::function<void()> enableScreenMirroring, Options options)
    : PlayerEventHandler(std::move(jsEventDelegate), std::move(videoPresenterDelegate), std::move(options))
    , enableScreenMirroring_(std::move(enableScreenMirroring)) {}

void LocalPlayerEventHandler::onShutdown() {
    // An empty callback queues nothing; otherwise a copy of it is queued for the main thread.
    if (enableScreenMirroring_)
        platform::MainQueue::async(enableScreenMirroring_);
}

} // namespace quro
