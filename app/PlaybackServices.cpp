#include "PlaybackServices.h"

#include "playback/DeviceVolumeController.h"
#include "playback/MpvClientOGLView.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"

#include <mutex>

namespace quro {
namespace {

std::mutex mutex;
std::shared_ptr<PlaybackManager> manager;
// The host is never destroyed; the players hold it weakly through this borrowed owner.
std::shared_ptr<MyMainViewController> borrowedHost;
// The page's event writer is held weakly by the event handler; it lives as long as the process.
std::shared_ptr<LocalJsPlayerEventHandler> pageEvents;

} // namespace

std::shared_ptr<PlaybackManager> makePlaybackServices(MyMainViewController& host) {
    std::lock_guard lock(mutex);
    if (manager)
        return manager;
    borrowedHost = std::shared_ptr<MyMainViewController>(&host, [](MyMainViewController*) {});
    const auto& borrowed = borrowedHost;
    pageEvents = std::make_shared<LocalJsPlayerEventHandler>(borrowed);

    NativeMpvPlayer::Dependencies native;
    native.videoPresenter = borrowed;
    native.surfaceFactory = [&host] {
        auto view = MpvClientOGLView::create();
        host.placePlayerView(view->widget());
        return std::shared_ptr<MpvVideoSurface>(view);
    };
    auto localPlayer = NativeMpvPlayer::create(std::move(native));

    PlaybackManager::Dependencies dependencies;
    dependencies.localPlayer = localPlayer;
    dependencies.eventHandler = LocalPlayerEventHandler::make(pageEvents, borrowed, nullptr);
    dependencies.webViewDelegate = borrowed;
    dependencies.videoPresenter = borrowed;
    dependencies.volumeController = std::make_shared<DeviceVolumeController>();
    manager = std::make_shared<PlaybackManager>(std::move(dependencies));
    return manager;
}

std::shared_ptr<PlaybackManager> playbackServices() {
    std::lock_guard lock(mutex);
    return manager;
}

} // namespace quro
