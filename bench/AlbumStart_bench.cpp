// Time to an album's first note: the application's page, signed in to the fake media server, asks
// the real native player (libmpv, no sound device) to play an album from its first track; the clock
// runs in the page from the request to the first position past zero the player reports. The
// figure: an album of 100 tracks; the baseline, in the same run: an album of one track. Goal: the
// long album starts within 1.2x of the single track, as it asks the server for no more first.
// Needs a display: without one it is skipped (scripts/bench gives it one).
#include "Comparisons.h"
#include "SignedInPage.h"

#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlaybackManager.h"
#include "support/FakeMediaLibrary.h"
#include "support/TestAudio.h"
#include "webhost/MyMainViewController.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using quro::bench::SignedInPage;
using quro::platform::MainQueue;
namespace testing = quro::testing;

/// The native player behind the page, as the application makes it, with no sound or picture.
class NativePlayback {
public:
    std::shared_ptr<quro::PagePlayback> make(quro::MyMainViewController& page) {
        borrowedHost_ = std::shared_ptr<quro::MyMainViewController>(&page, [](quro::MyMainViewController*) {});
        quro::NativeMpvPlayer::Dependencies native;
        native.engineOptions.audioOutput = "null";
        native.engineOptions.videoOutput = "null";
        native.videoPresenter = borrowedHost_;
        quro::PlaybackManager::Dependencies dependencies;
        dependencies.localPlayer = quro::NativeMpvPlayer::create(std::move(native));
        pageEvents_ = std::make_shared<quro::LocalJsPlayerEventHandler>(borrowedHost_);
        dependencies.eventHandler = quro::LocalPlayerEventHandler::forHost(pageEvents_, borrowedHost_);
        dependencies.webViewDelegate = borrowedHost_;
        manager_ = std::make_shared<quro::PlaybackManager>(std::move(dependencies));
        return manager_;
    }

private:
    std::shared_ptr<quro::MyMainViewController> borrowedHost_;
    std::shared_ptr<quro::LocalJsPlayerEventHandler> pageEvents_;
    std::shared_ptr<quro::PlaybackManager> manager_;
};

/// The page signed in to a fake server whose tracks stream a minute of tone, with the native player
/// behind it, and the album's three tracks fetched.
SignedInPage& albumPage() {
    static SignedInPage& page = []() -> SignedInPage& {
        // Kept as long as the page, which is never destroyed.
        static quro::platform::NoDestructor<NativePlayback> playback;
        auto& page = SignedInPage::start(
            {"album",
             [](const std::filesystem::path& dataFolder) {
                 testing::FakeMediaLibrary::Options options;
                 options.audioFile = dataFolder / "tone.wav";
                 testing::writeWav(*options.audioFile, 60);
                 return options;
             },
             [](quro::MyMainViewController& host) { return playback->make(host); }});
        if (!page.ready())
            return page;
        page.evaluate("window.albumTracks = null; require(['api'], function (api) {"
                      "  var info = QuroApp.session.servers()[0];"
                      "  Promise.all(['track-1', 'track-2', 'track-3'].map(function (id) { return api.item(info, id); }))"
                      "    .then(function (items) { window.albumTracks = items; }); }); 0");
        page.setUpUntil("window.albumTracks && window.albumTracks.length === 3");
        return page;
    }();
    return page;
}

/// Plays an album of `tracks` tracks from its first and answers the milliseconds to its first
/// note, measured in the page; then stops it and waits for the engine to go idle.
std::optional<double> firstNoteMs(SignedInPage& page, int tracks) {
    const auto reply = page.awaitInPage(
        "var list = Array.from({length: " + std::to_string(tracks) +
        "}, function (unused, index) { return window.albumTracks[index % 3]; });"
        "var started = performance.now();"
        "QuroApp.player.playAudio(QuroApp.session.servers()[0], list, 0);"
        "return new Promise(function (done) {"
        "  (function wait() {"
        "    if (QuroApp.player.state.positionMs > 0) { done(performance.now() - started); return; }"
        "    if (performance.now() - started > 30000) { done(-1); return; }"
        "    setTimeout(wait, 2);"
        "  })();"
        "});");
    page.evaluate("QuroApp.player.stop(); 0");
    page.waitFor("!QuroApp.player.state.mode");
    MainQueue::runUntil([] { return false; }, 300ms);
    if (!reply || std::stod(*reply) < 0)
        return std::nullopt;
    return std::stod(*reply);
}

void runAlbum(benchmark::State& state, int tracks) {
    auto* page = SignedInPage::orSkip(albumPage(), state);
    if (!page)
        return;
    firstNoteMs(*page, tracks); // the engine's first set-up is not timed
    for (auto _ : state) {
        const auto ms = firstNoteMs(*page, tracks);
        if (!ms) {
            state.SkipWithError(page->failure("the album did not start within 30 s").c_str());
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations());
}

void AlbumStart_hundredTracks(benchmark::State& state) { runAlbum(state, 100); }
void AlbumStart_oneTrack(benchmark::State& state) { runAlbum(state, 1); }

} // namespace

BENCHMARK(AlbumStart_oneTrack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(AlbumStart_hundredTracks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

QURO_BENCH_COMPARE(AlbumStart, "AlbumStart_hundredTracks", "AlbumStart_oneTrack", 1.2);
