// The application's page signed in to the tests' fake media server, for the benchmarks that time
// the page: the real host and app delegate on a data folder of their own, the server's credentials
// put in the page's storage as a sign-in leaves them, and the page reloaded onto its start view.
// Needs a display. Main thread only; a benchmark keeps one for the whole run.
// Every wait in the page has a bound (kTimeout); a wait that runs out is remembered, so that the
// benchmark that gave up can say what it waited for.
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

    /// The page, kept for the rest of the run (never destroyed); ready when it signed in and got
    /// to its start view, and otherwise telling why not (no display, or the wait that ran out).
    static SignedInPage& start(Options options);

    /// Waits for `condition` as the last step of a benchmark's own set-up: when it does not come
    /// in time, the page is no longer ready and says what it waited for.
    bool setUpUntil(const std::string& condition);
    bool ready() const { return failure_.empty(); }

    /// `page`, or none with the run skipped, saying why, when the page is not ready.
    static SignedInPage* orSkip(SignedInPage& page, benchmark::State& state);

    /// The result of `script` in the page, as JSON text; none when it failed.
    std::optional<std::string> evaluate(const std::string& script);
    /// Waits until the page's `condition` holds.
    bool waitFor(const std::string& condition);
    /// Runs `body` as an async function in the page and answers what its promise resolved to, as
    /// JSON; the page runs undisturbed meanwhile.
    std::optional<std::string> awaitInPage(const std::string& body);

    /// `what` failed, followed by the page's last wait that ran out since the previous call, if
    /// one did: the message for a benchmark that gives up.
    std::string failure(const std::string& what);

    const testing::FakeQuroServer& server() const { return server_; }

private:
    explicit SignedInPage(Options options);
    /// Remembers that the wait for `what` ran out.
    void ranOut(const std::string& what);

    std::filesystem::path root_;
    testing::FakeQuroServer server_;
    std::unique_ptr<testing::FakeMediaLibrary> library_;
    std::unique_ptr<MyMainViewController> host_;
    std::unique_ptr<AppDelegate> delegate_;
    std::string failure_;
    std::string lastRanOut_;
};

} // namespace quro::bench
