// The page's library grid over 10,000 items, in the real web view against the fake media server.
// The figure: from asking for the library view to its first screen of tiles in the page (timed in
// the page, to the frame after the grid stood). The baseline, in the same run: the fake server's own
// time to answer the grid's first page (the same request, over a kept-alive connection). Goal: at
// most 1.5x. Then the page scrolls to the end a screen at a time; the counter "maxTiles" is the
// most tile elements the page held at once (must stay below 1,000) and "lastShown" is 1 when the
// last item's tile was there at the end.
// Needs a display: without one it is skipped (scripts/bench runs under xvfb-run).
#include "Comparisons.h"

#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "support/RawHttpClient.h"
#include "webhost/AppDelegate.h"
#include "webhost/JsLiteral.h"
#include "webhost/MyMainViewController.h"

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

constexpr int kItems = 10000;
constexpr auto kTimeout = 60s;

/// The application's page signed in to a fake server with a library of 10,000 movies.
class SignedInPage {
public:
    static SignedInPage* get() {
        static SignedInPage* const page = [] { return gtk_init_check(nullptr, nullptr) ? new SignedInPage() : nullptr; }();
        return page && page->ready_ ? page : nullptr;
    }

    std::optional<std::string> evaluate(const std::string& script) {
        bool done = false;
        std::optional<std::string> result;
        host_->respondToWebview(script, [&](const std::optional<std::string>& json, const std::optional<std::string>&) {
            result = json;
            done = true;
        });
        if (!MainQueue::runUntil([&] { return done; }, kTimeout))
            return std::nullopt;
        return result;
    }

    bool waitFor(const std::string& condition) {
        return MainQueue::runUntil([&] { return evaluate("!!(" + condition + ")") == "true"; }, kTimeout);
    }

    /// The grid's first page, as the page asks for it.
    std::string firstPageUrl() const {
        return server_.baseUrl() + "/quro/Users/" + testing::FakeMediaLibrary::kUserId +
               "/Items?Fields=PrimaryImageAspectRatio%2COverview%2CMediaSources%2CMediaStreams%2CProductionYear%2C"
               "RunTimeTicks%2CUserData%2CChildCount%2CAlbumArtist%2CArtists&ImageTypeLimit=1&EnableImageTypes=Primary"
               "&StartIndex=0&Limit=100&ParentId=lib-movies&SortBy=SortName&SortOrder=Ascending"
               "&IncludeItemTypes=Movie&Recursive=true";
    }

private:
    SignedInPage() : root_(std::filesystem::temp_directory_path() / ("quro-bench-grid-" + std::to_string(std::random_device()()))) {
        quro::platform::DataRoot::set(root_);
        quro::platform::Keychain::setShared(
            std::make_shared<quro::platform::KeychainFile>(quro::platform::DataRoot::keychainFile()));
        testing::FakeMediaLibrary::Options options;
        options.movieCount = kItems;
        library_ = std::make_unique<testing::FakeMediaLibrary>(server_, options);
        host_ = std::make_unique<quro::MyMainViewController>(quro::MyMainViewController::Options{});
        delegate_ = std::make_unique<quro::AppDelegate>(quro::AppDelegate::Options{
            testing::HeldLoopbackPort().port(), {}, host_.get(), nullptr, nullptr, {}, {}});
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
        ready_ = waitFor("document.body.classList.contains('ready') && location.hash === '#/home' && "
                         "document.querySelectorAll('#libraries .library').length === 3");
    }

    std::filesystem::path root_;
    testing::FakeQuroServer server_;
    std::unique_ptr<testing::FakeMediaLibrary> library_;
    std::unique_ptr<quro::MyMainViewController> host_;
    std::unique_ptr<quro::AppDelegate> delegate_;
    bool ready_ = false;
};

/// Opens the movie library as its link on the start view does and answers the milliseconds from
/// the request to the frame after the grid's first screen stood (none on failure).
std::optional<double> timeFirstScreen(SignedInPage& page) {
    page.evaluate("location.hash = '#/settings'; window.gridTime = null;"
                  "window.addEventListener('quro-grid-ready', function once() {"
                  "  window.removeEventListener('quro-grid-ready', once);"
                  "  requestAnimationFrame(function () { window.gridTime = performance.now() - window.gridAsked; });"
                  "}); 0");
    page.evaluate("window.gridAsked = performance.now(); location.hash = '#/library/lib-movies?type=movies'; 0");
    if (!page.waitFor("window.gridTime !== null"))
        return std::nullopt;
    const auto text = page.evaluate("window.gridTime");
    return text ? std::optional<double>(std::stod(*text)) : std::nullopt;
}

void WebClientGrid_firstScreen(benchmark::State& state) {
    auto* page = SignedInPage::get();
    if (!page) {
        state.SkipWithError("no display, or the page did not sign in: run under xvfb-run (scripts/bench does)");
        return;
    }
    for (auto _ : state) {
        const auto ms = timeFirstScreen(*page);
        if (!ms) {
            state.SkipWithError("the grid did not show");
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    // Scrolling to the end four screens at a time, as a dragged scroll bar would.
    page->evaluate("window.maxTiles = 0; window.scrollDone = false; (function step() {"
                   "  var scroller = document.querySelector('.grid-scroller');"
                   "  window.maxTiles = Math.max(window.maxTiles, document.querySelectorAll('.tile').length);"
                   "  if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1 &&"
                   "      document.querySelector(\".tile[data-id='movie-" + std::to_string(kItems - 1) + "']\")) {"
                   "    window.scrollDone = true; return; }"
                   "  scroller.scrollTop += 4 * scroller.clientHeight;"
                   "  setTimeout(step, 16);"
                   "})(); 0");
    const bool ended = MainQueue::runUntil([&] { return page->evaluate("window.scrollDone") == "true"; }, 300s);
    state.counters["maxTiles"] = std::stod(page->evaluate("window.maxTiles").value_or("0"));
    state.counters["lastShown"] = ended ? 1 : 0;
}
BENCHMARK(WebClientGrid_firstScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void WebClientGrid_serverFirstPage(benchmark::State& state) {
    auto* page = SignedInPage::get();
    if (!page) {
        state.SkipWithError("no display, or the page did not sign in: run under xvfb-run (scripts/bench does)");
        return;
    }
    CURL* curl = curl_easy_init();
    const std::string url = page->firstPageUrl();
    curl_slist* headers = curl_slist_append(
        nullptr, (std::string("X-Quro-Authorization: Corvandel Device=bench,DeviceId=d,Version=1,Client=bench,Token=") +
                  testing::FakeMediaLibrary::kAccessToken)
                     .c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_perform(curl); // opens the connection that the timed requests keep using
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            state.SkipWithError("the fake server did not answer the first page");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(WebClientGrid_serverFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

QURO_BENCH_COMPARE(WebClientGrid, "WebClientGrid_firstScreen", "WebClientGrid_serverFirstPage", 1.5);
