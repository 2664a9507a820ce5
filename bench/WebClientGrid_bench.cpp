// The page's library grid over 10,000 items, in the real web view against the fake media server.
// The figure: from a click on the library's link in a settled page to its first screen of tiles
// laid out and drawn, timed in the page: the clock stops in a timer set by the first animation
// frame that found the grid's tiles, so after that frame's layout and painting. The page is
// waited on with one call that resolves then, not by polling it, which would keep its main
// thread busy. A run fails unless the grid's whole first row lies in view.
// A baseline, in the same run: the fake server's own time to answer the very request the page
// sent for that first page (its address and headers as recorded by the server, compression
// included), over a kept-alive connection. No goal: no page can come near it, as the web view's
// next frame alone is several times it.
// Two floors beside it: the page fetching that same request and waiting for the next frame,
// building nothing (goal: the first screen at most 1.25x of it), measured in turns with the first
// screen, one after each, from the same settled page, and watched as it is: a frame callback in
// every frame from the request on, so that both see the same frames; and the web view's next
// frame alone, with no fetch and no change.
// A third floor, also in turns: the same fetch with the first screen drawn from a copy of the view
// as the page drew it, the view's frame at the request and the grid's elements put in after the
// parse, with none of the page's code run. Beside it, the first screen shows what the page's own
// code adds to what this web view takes to draw that screen.
// Each of these in-page figures runs once untimed first ("coldMs"), so that the web view's
// one-time work for a view it never drew is not spread over the timed runs; "medianMs" is the
// timed runs' median.
// Then the page scrolls to the end a screen at a time; the counter "maxTiles" is the most tile
// elements the page held at once (must stay below 1,000) and "lastShown" is 1 when the last
// item's tile was there at the end.
// Needs a display: without one it is skipped (scripts/bench gives it one).
#include "Comparisons.h"
#include "SignedInPage.h"

#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "webhost/JsLiteral.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quro::bench::SignedInPage;
using quro::platform::MainQueue;
namespace testing = quro::testing;

constexpr int kItems = 10000;

/// The application's page signed in to a fake server with a library of 10,000 movies, its
/// libraries shown; none, with the run skipped, without a display or a sign-in.
SignedInPage* signedInPageOrSkip(benchmark::State& state) {
    static SignedInPage& page = []() -> SignedInPage& {
        auto& page = SignedInPage::start({"grid",
                                          [](const std::filesystem::path&) {
                                              testing::FakeMediaLibrary::Options options;
                                              options.movieCount = kItems;
                                              return options;
                                          },
                                          {}});
        page.setUpUntil("document.querySelectorAll('#libraries .library').length === 3");
        return page;
    }();
    return SignedInPage::orSkip(page, state);
}

/// The page's own request for the grid's first page, as the server received it (none before the
/// grid was shown).
std::optional<testing::RecordedRequest> firstPageRequest(const SignedInPage& page) {
    for (const auto& request : page.server().requests())
        if (request.method == "GET" && request.path.ends_with("/Items") &&
            request.query.find("StartIndex=0&") != std::string::npos &&
            request.query.find("ParentId=lib-movies") != std::string::npos)
            return request;
    return std::nullopt;
}

/// Counters beside the mean: the untimed first run's milliseconds ("coldMs": the web view's
/// one-time work for a view it never drew lands there) and the timed runs' median ("medianMs").
void noteColdAndMedian(benchmark::State& state, std::optional<double> cold, std::vector<double> times) {
    state.counters["coldMs"] = cold.value_or(-1);
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["medianMs"] = times[times.size() / 2];
}

/// `afterFrameWhere(ready, then)` asks for a frame callback in every frame until one finds
/// `ready()`, and calls `then` once that frame's rendering (layout and painting) is done: a timer
/// set in a frame's callback runs once that frame is rendered. Not a MessageChannel message: this
/// web view passes those through another process, so they arrive a few milliseconds late, after
/// tasks the page itself queued from the same frame. `afterNextFrame(then)` waits for the next one.
constexpr const char* kAfterFrame =
    "function afterFrameWhere(ready, then) {"
    "  requestAnimationFrame(function frame() {"
    "    if (!ready()) { requestAnimationFrame(frame); return; }"
    "    setTimeout(then, 0);"
    "  });"
    "}"
    "function afterNextFrame(then) { afterFrameWhere(function () { return true; }, then); }";

/// The milliseconds a page's script resolved to; none when it failed or answered a negative number.
std::optional<double> inPageMs(const std::optional<std::string>& reply) {
    if (!reply || std::stod(*reply) < 0)
        return std::nullopt;
    return std::stod(*reply);
}

/// Shows the settings view, waits until it is drawn and then leaves the page idle a moment, so that
/// no earlier work is timed and each figure starts as a person's click does: on a page that has
/// drawn nothing for a while. Right after a frame the web view still holds the memory that frame
/// drew with; after a pause it has handed it back and takes it again, as it does for a person.
bool settleOnSettings(SignedInPage& page) {
    page.evaluate("location.hash = '#/settings'; 0");
    return page.waitFor("document.body.dataset.view === 'settings'") &&
           page.awaitInPage(std::string(kAfterFrame) +
                            "return new Promise(function (done) {"
                            "  afterNextFrame(function () { setTimeout(function () { done(true); }, 300); });"
                            "});");
}

/// Opens the movie library by a click on a link like the start view's, from a settled page, and
/// answers the milliseconds from the click to the end of the first frame that drew the grid's
/// first screen (none on failure, or when the tiles were not in view). The first time, it keeps a
/// copy of the view as that frame drew it, for the drawing floor.
std::optional<double> timeFirstScreen(SignedInPage& page) {
    if (!settleOnSettings(page))
        return std::nullopt;
    // Each frame's callback, registered a frame ahead, runs before any the page registers while
    // building the grid, and its timer before theirs, so the clock stops before work the page
    // leaves for after that frame.
    return inPageMs(page.awaitInPage(
        std::string(kAfterFrame) +
        "return new Promise(function (done) {"
        "  var asked = performance.now();"
        "  afterFrameWhere(function () { return !!document.querySelector('.grid-spacer .tile'); }, function () {"
        "    var ms = performance.now() - asked;"
        "    if (!window.drawnFirstScreen) { window.drawnFirstScreen = document.getElementById('view').firstElementChild.cloneNode(true); }"
        "    var view = document.querySelector('.grid-scroller').getBoundingClientRect();"
        "    var first = document.querySelector(\".tile[data-id='movie-0']\");"
        "    var top = first ? first.getBoundingClientRect().top : NaN;"
        "    var columns = {}, inView = 0;"
        "    document.querySelectorAll('.tile').forEach(function (tile) {"
        "      var box = tile.getBoundingClientRect();"
        "      columns[box.left] = true;"
        "      if (box.top === top && box.height > 0 && box.top >= view.top && box.bottom <= view.bottom &&"
        "          box.left >= view.left && box.right <= view.right) { inView++; }"
        "    });"
        "    done(inView > 0 && inView === Object.keys(columns).length ? ms : -1);"
        "  });"
        "  var link = document.createElement('a');"
        "  link.href = '#/library/lib-movies?type=movies';"
        "  document.body.appendChild(link);"
        "  link.click();"
        "  link.remove();"
        "});"));
}

/// The page's request for the grid's first page; the grid is shown once first if it never was.
std::optional<testing::RecordedRequest> pagesFirstPageRequest(SignedInPage& page) {
    if (!firstPageRequest(page))
        timeFirstScreen(page);
    return firstPageRequest(page);
}

/// What a floor draws once its fetch is parsed.
enum class FloorDraws {
    nothing,
    /// The view as the first screen's frame drew it, from a copy: its frame at the request, as the
    /// page's view is drawn at the click, and the grid's elements once the reply is parsed.
    firstScreen,
};

/// The floor's script: the page fetches `request`, reads and parses the reply, and waits for the
/// end of the next frame, drawing only what `draws` says; it resolves to the milliseconds taken,
/// or -1. It asks for a frame callback in every frame from the request on, as the first screen
/// does, so that both wait on the same beat of frames. A drawn view is taken down afterwards,
/// untimed, and the settings view put back.
std::string fetchFloorScript(const SignedInPage& page, const testing::RecordedRequest& request, FloorDraws draws) {
    const bool drawn = draws == FloorDraws::firstScreen;
    return std::string(kAfterFrame) + "var url = " +
           quro::jsStringLiteral(page.server().baseUrl() + request.path + "?" + request.query) +
           ";"
           "var headers = { 'X-Quro-Authorization': QuroApp.session.authorization(QuroApp.session.current()),"
           "                'Accept': 'application/json' };"
           "var view = document.getElementById('view'), kept = Array.prototype.slice.call(view.childNodes);"
           "var shell = null, grid = null, screen = null;" +
           (drawn ? "shell = window.drawnFirstScreen.cloneNode(true);"
                    "grid = shell.querySelector('.grid-view');"
                    "screen = grid.firstElementChild;"
                    "grid.replaceChildren();"
                  : "") +
           "return new Promise(function (done) {"
           "  var asked = performance.now(), parsed = false;"
           "  function end(ms) { if (shell) { view.replaceChildren.apply(view, kept); } done(ms); }"
           "  afterFrameWhere(function () { return parsed; }, function () { end(performance.now() - asked); });"
           "  if (shell) { view.replaceChildren(shell); }"
           "  fetch(url, { headers: headers }).then(function (response) { return response.text(); }).then(function (text) {"
           "    JSON.parse(text);"
           "    if (screen) { grid.appendChild(screen); }"
           "    parsed = true;"
           "  }, function () { end(-1); });"
           "});";
}

/// The floor once, from the same settled page as the first screen starts from.
std::optional<double> timeFetchFloor(SignedInPage& page, const std::string& script) {
    if (!settleOnSettings(page))
        return std::nullopt;
    return inPageMs(page.awaitInPage(script));
}

/// A floor's samples taken in turns with the first screen's, for the floor's benchmark to report:
/// measured apart, seconds later, the two would each catch a different state of a shared machine,
/// and their ratio would move with it.
struct FloorTurns {
    std::optional<double> cold;
    std::vector<double> times;
};

FloorTurns& floorTurns(FloorDraws draws) {
    static FloorTurns fetchOnly, drawn;
    return draws == FloorDraws::firstScreen ? drawn : fetchOnly;
}

/// One floor's script and the samples it takes in turns with the first screen.
struct TakenFloor {
    std::string script;
    FloorTurns& turns;
};

void WebClientGrid_firstScreen(benchmark::State& state) {
    auto* page = signedInPageOrSkip(state);
    if (!page)
        return;
    // Once untimed, as every in-page figure here: the first drawing of a view pays the web view's
    // one-time work, which no later opening does.
    const auto cold = timeFirstScreen(*page);
    const auto request = firstPageRequest(*page);
    if (!request) {
        state.SkipWithError(page->failure("the page did not ask for the grid's first page").c_str());
        return;
    }
    std::vector<TakenFloor> floors;
    for (const auto draws : {FloorDraws::nothing, FloorDraws::firstScreen}) {
        floors.push_back({fetchFloorScript(*page, *request, draws), floorTurns(draws)});
        floors.back().turns = {timeFetchFloor(*page, floors.back().script), {}};
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto ms = timeFirstScreen(*page);
        if (!ms) {
            state.SkipWithError(page->failure("the grid did not show").c_str());
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
        times.push_back(*ms);
        for (auto& floor : floors)
            if (const auto floorMs = timeFetchFloor(*page, floor.script))
                floor.turns.times.push_back(*floorMs);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    noteColdAndMedian(state, cold, times);
    // Scrolling to the end four screens at a time, as a dragged scroll bar would, in the grid shown
    // once more: the last turn left the page on its settings.
    if (!timeFirstScreen(*page)) {
        state.SkipWithError(page->failure("the grid did not show").c_str());
        return;
    }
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
BENCHMARK(WebClientGrid_firstScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void WebClientGrid_serverFirstPage(benchmark::State& state) {
    auto* page = signedInPageOrSkip(state);
    if (!page)
        return;
    const auto request = pagesFirstPageRequest(*page);
    if (!request) {
        state.SkipWithError(page->failure("the page did not ask for the grid's first page").c_str());
        return;
    }
    // The page's request as sent, with its own headers (Accept-Encoding among them: the server
    // compresses for it), and the reply taken as it comes, undecoded.
    const std::string url = page->server().baseUrl() + request->path + "?" + request->query;
    curl_slist* headers = nullptr;
    for (const char* name : {"X-Quro-Authorization", "Accept", "Accept-Encoding"})
        if (const auto value = request->header(name))
            headers = curl_slist_append(headers, (std::string(name) + ": " + *value).c_str());
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(SignedInPage::kTimeout.count()));
    curl_easy_perform(curl); // opens the connection that the timed requests keep using
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            state.SkipWithError("the fake server did not answer the grid's first page within 60 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * 100);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(WebClientGrid_serverFirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

/// Times each iteration by what `measure` answers in `page`, in milliseconds (none on failure), after
/// one untimed run.
void timeEach(benchmark::State& state, SignedInPage& page, const std::function<std::optional<double>()>& measure,
              const char* failure) {
    const auto cold = measure();
    std::vector<double> times;
    for (auto _ : state) {
        const auto ms = measure();
        if (!ms) {
            state.SkipWithError(page.failure(failure).c_str());
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
        times.push_back(*ms);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    noteColdAndMedian(state, cold, times);
}

/// Reports the floor that draws `draws`: the samples taken in turns with the first screen's, or,
/// run without it, the floor measured on its own.
void reportFloor(benchmark::State& state, FloorDraws draws) {
    auto* page = signedInPageOrSkip(state);
    if (!page)
        return;
    const auto& turns = floorTurns(draws);
    if (turns.times.size() >= static_cast<size_t>(state.max_iterations)) {
        size_t next = 0;
        for (auto _ : state)
            state.SetIterationTime(turns.times[next++] / 1000.0);
        state.SetItemsProcessed(state.iterations() * 100);
        noteColdAndMedian(state, turns.cold, {turns.times.begin(), turns.times.begin() + next});
        return;
    }
    const auto request = pagesFirstPageRequest(*page);
    if (!request) {
        state.SkipWithError(page->failure("the page did not ask for the grid's first page").c_str());
        return;
    }
    const std::string script = fetchFloorScript(*page, *request, draws);
    timeEach(state, *page, [&] { return timeFetchFloor(*page, script); }, "the page's fetch failed");
}

// The least any page can take to show that reply: the page fetches the same request, reads and
// parses it, and waits for the end of the next frame, changing nothing. The first screen's time
// beside it is the grid's own share.
void WebClientGrid_pageFetchFloor(benchmark::State& state) { reportFloor(state, FloorDraws::nothing); }
BENCHMARK(WebClientGrid_pageFetchFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The least this web view takes to draw that first screen for that reply: the same fetch, with the
// view and its tiles drawn from a copy of the page's own, and none of the page's code run.
void WebClientGrid_pageDrawFloor(benchmark::State& state) { reportFloor(state, FloorDraws::firstScreen); }
BENCHMARK(WebClientGrid_pageDrawFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The least anything drawn by this web view can take to appear: from the same settled page, the
// end of the next frame, with no fetch and no change. Beside the server's time it shows the
// smallest ratio the first screen could reach here.
void WebClientGrid_nextFrame(benchmark::State& state) {
    auto* page = signedInPageOrSkip(state);
    if (!page)
        return;
    if (!settleOnSettings(*page)) {
        state.SkipWithError(page->failure("the page did not settle on its settings").c_str());
        return;
    }
    const std::string body = std::string(kAfterFrame) +
                             "return new Promise(function (done) {"
                             "  var asked = performance.now();"
                             "  afterNextFrame(function () { done(performance.now() - asked); });"
                             "});";
    timeEach(state, *page, [&] { return inPageMs(page->awaitInPage(body)); }, "the page did not answer");
}
BENCHMARK(WebClientGrid_nextFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

QURO_BENCH_COMPARE(WebClientGrid, "WebClientGrid_firstScreen", "WebClientGrid_serverFirstPage");
QURO_BENCH_COMPARE(WebClientGridFloor, "WebClientGrid_firstScreen", "WebClientGrid_pageFetchFloor", 1.25);
QURO_BENCH_COMPARE(WebClientGridDrawing, "WebClientGrid_firstScreen", "WebClientGrid_pageDrawFloor");
QURO_BENCH_COMPARE(WebClientGridFrame, "WebClientGrid_nextFrame", "WebClientGrid_serverFirstPage");
