// The application's player event handler: after the player shut down, screen mirroring is switched
// back on (on the main queue).
#pragma once

#include "playback/PlayerEventHandler.h"

#include <functional>
#include <memory>

namespace quro {

class MyMainViewController;

class LocalPlayerEventHandler : public PlayerEventHandler {
public:
    /// `enableScreenMirroring` runs on the main queue after each shutdown; empty: nothing runs.
    static std::shared_ptr<LocalPlayerEventHandler> make(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                         std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                                                         std::function<void()> enableScreenMirroring,
                                                         Options options = {});

    /// The application's handler for `host`: after each shutdown the host's external window is
    /// hidden, so the second monitor is released.
    static std::shared_ptr<LocalPlayerEventHandler> forHost(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                            const std::shared_ptr<MyMainViewController>& host);

    void onShutdown() override;

private:
    LocalPlayerEventHandler(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                            std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                            std::function<void()> enableScreenMirroring, Options options);

    const std::function<void()> enableScreenMirroring_;
};

} // namespace quro
