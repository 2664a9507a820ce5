// Time to an album's first note: the application's page, signed in to the fake media server, asks
// the real native player (libmpv, no sound device) to play an album from its first track; the clock
// runs in the page from the request to the first position past zero the player reports. The
// figure: an album of 100 tracks; the baseline, in the same run: an album of one track. Goal: the
// long album starts within 1.2x of the single track, as it asks the server for no more first.
// Needs a display: without one it is skipped (scripts/bench runs under xvfb-run).
#include "Comparisons.h"

#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlaybackManager.h"
#include "support/FakeMediaLibrary.h"
#include "support/PageScripts.h"
#include "support/RawHttpClient.h"
#include "support/TestAudio.h"
#include "webhost/AppDelegate.h"
#include "webhost/JsLiteral.h"
#include "webhost/MyMainViewController.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;
using quro::platform::MainQueue;
namespace testing = quro::testing;

constexpr auto kTimeout = 60s;

/// The page signed in to a fake server whose tracks stream a minute of tone, with the native player
/// behind it.
class AlbumPage {
public:
    static AlbumPage* get() {
        static AlbumPage* const page = [] { return gtk_init_check(nullptr, nullptr) ? new AlbumPage() : nullptr; }();
        return page && page->ready_ ? page : nullptr;
    }

    std::optional<std::string> evaluate(const std::string& script) {
        return testing::evaluateInPage(*host_, script, kTimeout);
    }
    bool waitFor(const std::string& condition) { return testing::waitForPage(*host_, condition, kTimeout); }

    /// Runs `body` as an async function in the page; the JSON of what its promise resolved to.
    std::optional<std::string> awaitInPage(const std::string& body) {
        struct Call {
            bool done = false;
            std::optional<std::string> json;
        } call;
        webkit_web_view_call_async_javascript_function(
            host_->wkWebView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                if (JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    if (gchar* text = jsc_value_to_json(value, 0)) {
                        call->json = text;
                        g_free(text);
                    }
                    g_object_unref(value);
                }
                call->done = true;
            },
            &call);
        MainQueue::runUntil([&] { return call.done; }, kTimeout);
        return call.done ? call.json : std::nullopt;
    }

private:
    AlbumPage() : root_(std::filesystem::temp_directory_path() / ("quro-bench-album-" + std::to_string(std::random_device()()))) {
        quro::platform::DataRoot::set(root_);
        std::filesystem::create_directories(root_);
        quro::platform::Keychain::setShared(
            std::make_shared<quro::platform::KeychainFile>(quro::platform::DataRoot::keychainFile()));
        testing::FakeMediaLibrary::Options options;
        options.audioFile = root_ / "tone.wav";
        testing::writeWav(*options.audioFile, 60);
        library_ = std::make_unique<testing::FakeMediaLibrary>(server_, options);
        quro::MyMainViewController::Options hostOptions;
        hostOptions.makePlayback = [this](quro::MyMainViewController& page) -> std::shared_ptr<quro::PagePlayback> {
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
        };
        host_ = std::make_unique<quro::MyMainViewController>(std::move(hostOptions));
        quro::AppDelegate::Options launch;
        launch.httpBasePort = testing::HeldLoopbackPort().port();
        launch.host = host_.get();
        delegate_ = std::make_unique<quro::AppDelegate>(std::move(launch));
        if (!delegate_->application(nullptr, {}) || !waitFor("document.body.classList.contains('ready')"))
            return;
        const std::string credentials = R"({"Servers":[{"Id":")" + library_->options().serverId +
                                        R"(","Name":"Fake","ManualAddress":")" + server_.baseUrl() +
                                        R"(","AccessToken":")" + testing::FakeMediaLibrary::kAccessToken +
                                        R"(","UserId":")" + testing::FakeMediaLibrary::kUserId +
                                        R"("}],"CurrentServerId":")" + library_->options().serverId + R"("})";
        evaluate("localStorage.setItem('quro.credentials', " + quro::jsStringLiteral(credentials) + ");"
                 "history.replaceState(null, '', location.pathname + location.search); 0");
        webkit_web_view_reload(host_->wkWebView());
        if (!waitFor("document.body.classList.contains('ready') && location.hash === '#/home'"))
            return;
        evaluate("window.albumTracks = null; require(['api'], function (api) {"
                 "  var info = QuroApp.session.servers()[0];"
                 "  Promise.all(['track-1', 'track-2', 'track-3'].map(function (id) { return api.item(info, id); }))"
                 "    .then(function (items) { window.albumTracks = items; }); }); 0");
        ready_ = waitFor("window.albumTracks && window.albumTracks.length === 3");
    }

    std::filesystem::path root_;
    testing::FakeQuroServer server_;
    std::unique_ptr<testing::FakeMediaLibrary> library_;
    std::shared_ptr<quro::MyMainViewController> borrowedHost_;
    std::shared_ptr<quro::LocalJsPlayerEventHandler> pageEvents_;
    std::shared_ptr<quro::PlaybackManager> manager_;
    std::unique_ptr<quro::MyMainViewController> host_;
    std::unique_ptr<quro::AppDelegate> delegate_;
    bool ready_ = false;
};

/// Plays an album of `tracks` tracks from its first and answers the milliseconds to its first
/// note, measured in the page; then stops it and waits for the engine to go idle.
std::optional<double> firstNoteMs(AlbumPage& page, int tracks) {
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
    auto* page = AlbumPage::get();
    if (!page) {
        state.SkipWithError("no display, or the page did not sign in: run under xvfb-run (scripts/bench does)");
        return;
    }
    firstNoteMs(*page, tracks); // the engine's first set-up is not timed
    for (auto _ : state) {
        const auto ms = firstNoteMs(*page, tracks);
        if (!ms) {
            state.SkipWithError("the album did not start");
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
