// The application's page signed in to the tests' fake media server, for the benchmarks that time
// the page: the real host and app delegate on a data folder of their own, the server's credentials
// put in the page's storage as a sign-in leaves them, and the page reloaded onto its start view.
// Needs a display. Main thread only; a benchmark keeps one for the whole run.
#pragma once

#include "interfaces/PagePlayback.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "webhost/AppDelegate.h"
#include "webhost/MyMainViewController.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro::bench {

class SignedInPage {
public:
    static constexpr std::chrono::seconds kTimeout{60};

    struct Options {
        /// Names its data folder, a new one under the system's temporary folder.
        std::string name;
        /// The fake server's library, given the data folder (made by then) for the files it serves.
        std::function<testing::FakeMediaLibrary::Options(const std::filesystem::path& dataFolder)> library;
        /// The host's playback; empty: the host's own default.
        std::function<std::shared_ptr<PagePlayback>(MyMainViewController& host)> makePlayback;
    };

    /// The page signed in and on its start view, kept for the rest of the run; none without a
    /// display, or when it did not get there in time.
    static SignedInPage* start(Options options);

    /// `page`, or none with the run skipped when there is no page.
    static SignedInPage* orSkip(SignedInPage* page, benchmark::State& state);

    /// The result of `script` in the page, as JSON text; none when it failed.
    std::optional<std::string> evaluate(const std::string& script);
    /// Waits until the page's `condition` holds.
    bool waitFor(const std::string& condition);
    /// Runs `body` as an async function in the page and answers what its promise resolved to, as
    /// JSON; the page runs undisturbed meanwhile.
    std::optional<std::string> awaitInPage(const std::string& body);

    const testing::FakeQuroServer& server() const { return server_; }

private:
    explicit SignedInPage(Options options);

    std::filesystem::path root_;
    testing::FakeQuroServer server_;
    std::unique_ptr<testing::FakeMediaLibrary> library_;
    std::unique_ptr<MyMainViewController> host_;
    std::unique_ptr<AppDelegate> delegate_;
    bool signedIn_ = false;
};

} // namespace quro::bench
