/*
 * Starts the application's page for the benchmarks and runs every later wait on it. The
 * constructor makes a data folder, the keychain and the fake library, starts the host and delegate
 * under a watchdog, waits for the page, writes the credentials into local storage and reloads
 * until the home view shows; a step that fails leaves its reason in failure_ and stops the set-up.
 * evaluate and awaitInPage each run the main queue until their completion sets a shared flag or
 * kTimeout passes, and waitFor polls through evaluate. A wait that runs out records itself in
 * lastRanOut_, which failure() appends once and then clears.
 */
#include "SignedInPage.h"

#include "Bounded.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "support/RawHttpClient.h"
#include "webhost/JsLiteral.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <random>
#include <utility>

namespace quro::bench {

namespace {

/// A script as a message names it: its first line, cut short.
std::string shortened(const std::string& script) {
    constexpr std::size_t kLength = 100;
    // With no newline, find gives npos and the whole script is kept; a 150-character first line
    // comes back as its first 100 characters plus "...".
    std::string text = script.substr(0, script.find('\n'));
    return text.size() > kLength ? text.substr(0, kLength) + "..." : text;
}

} // namespace

SignedInPage& SignedInPage::start(Options options) {
    // Never destroyed: the benchmarks use it until the process ends.
    return *new SignedInPage(std::move(options));
}

bool SignedInPage::setUpUntil(const std::string& condition) {
    // A page that is already not ready skips the wait, so its first reason is kept.
    if (ready() && !waitFor(condition))
        failure_ = failure("the page's set-up did not finish");
    return ready();
}

SignedInPage* SignedInPage::orSkip(SignedInPage& page, benchmark::State& state) {
    if (page.ready())
        return &page;
    // failure_ is never empty here, since ready() is false.
    state.SkipWithError(page.failure_.c_str());
    return nullptr;
}

SignedInPage::SignedInPage(Options options)
    : root_(std::filesystem::temp_directory_path() /
            ("quro-bench-" + options.name + "-" + std::to_string(std::random_device()()))) {
    if (!gtk_init_check(nullptr, nullptr)) {
        failure_ = "no display to open the page on (scripts/bench gives it one)";
        return;
    }
    platform::DataRoot::set(root_);
    std::filesystem::create_directories(root_);
    platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
    // The folder exists by now, as Options::library expects.
    library_ = std::make_unique<testing::FakeMediaLibrary>(
        server_, options.library ? options.library(root_) : testing::FakeMediaLibrary::Options{});
    {
        // A session bus that never answers (one that X11 autolaunch started for the display) holds
        // the application's start for good, and the run with it.
        const Watchdog watchdog("the application's start of its window and page", kTimeout);
        MyMainViewController::Options hostOptions;
        hostOptions.makePlayback = std::move(options.makePlayback);
        host_ = std::make_unique<MyMainViewController>(std::move(hostOptions));
        AppDelegate::Options launch;
        launch.httpBasePort = testing::HeldLoopbackPort().port();
        launch.host = host_.get();
        delegate_ = std::make_unique<AppDelegate>(std::move(launch));
        if (!delegate_->application(nullptr, {})) {
            failure_ = "the application did not start its page";
            return;
        }
    }
    if (!waitFor("document.body.classList.contains('ready')")) {
        failure_ = failure("the page did not load");
        return;
    }
    // The stored sign-in: one server, also named as the current one, with the fake library's token
    // and user.
    const std::string credentials = R"({"Servers":[{"Id":")" + library_->options().serverId +
                                    R"(","Name":"Fake","ManualAddress":")" + server_.baseUrl() +
                                    R"(","AccessToken":")" + testing::FakeMediaLibrary::kAccessToken +
                                    R"(","UserId":")" + testing::FakeMediaLibrary::kUserId +
                                    R"("}],"CurrentServerId":")" + library_->options().serverId + R"("})";
    // The trailing 0 gives the script a plain result. Dropping the hash makes the reload start
    // from the default route, which the next wait expects to end on '#/home'.
    evaluate("localStorage.setItem('quro.credentials', " + jsStringLiteral(credentials) + ");"
             "history.replaceState(null, '', location.pathname + location.search); 0");
    webkit_web_view_reload(host_->wkWebView());
    if (!waitFor("document.body.classList.contains('ready') && location.hash === '#/home'"))
        failure_ = failure("the page did not sign in");
}

std::optional<std::string> SignedInPage::evaluate(const std::string& script) {
    // Shared with the completion, which may still come after the wait ran out.
    struct Call {
        bool done = false;
        std::optional<std::string> json;
    };
    // Held by the completion too, so a late answer writes into live memory after this call
    // returned.
    auto call = std::make_shared<Call>();
    host_->respondToWebview(script, [call](const std::optional<std::string>& json, const std::optional<std::string>&) {
        call->json = json;
        call->done = true;
    });
    if (!platform::MainQueue::runUntil([&] { return call->done; }, kTimeout))
        ranOut("the result of the script " + shortened(script));
    // On a timeout this is none, since only the completion sets json.
    return call->json;
}

bool SignedInPage::waitFor(const std::string& condition) {
    // The double negation turns any value into true or false, so the JSON reply can be compared to
    // "true".
    const std::string script = "!!(" + condition + ")";
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kTimeout) {
        const auto held = evaluate(script);
        if (held == "true")
            return true;
        // Runs the main loop for about 10 ms between polls, so the page can progress.
        platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    ranOut("the page's condition " + shortened(condition));
    return false;
}

std::optional<std::string> SignedInPage::awaitInPage(const std::string& body) {
    // Shared with the completion, which may still come after the wait ran out.
    struct Call {
        bool done = false;
        std::optional<std::string> json;
    };
    auto call = std::make_shared<Call>();
    webkit_web_view_call_async_javascript_function(
        host_->wkWebView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes over the heap copy made for this call and deletes it on return, whether or not
            // the call succeeded.
            const std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
            if (JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                if (gchar* text = jsc_value_to_json(value, 0)) {
                    (*call)->json = text;
                    g_free(text);
                }
                g_object_unref(value);
            }
            (*call)->done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!platform::MainQueue::runUntil([&] { return call->done; }, kTimeout))
        ranOut("the page's promise from " + shortened(body));
    // None on a timeout, even if the completion comes later.
    return call->done ? call->json : std::nullopt;
}

std::string SignedInPage::failure(const std::string& what) {
    if (lastRanOut_.empty())
        return what;
    // std::exchange hands back the note and clears it, so a later failure does not repeat an old
    // wait.
    return what + ": " + std::exchange(lastRanOut_, {});
}

void SignedInPage::ranOut(const std::string& what) {
    // For example: "waited 60 s for the page's condition ...".
    lastRanOut_ = "waited " + std::to_string(kTimeout.count()) + " s for " + what;
}

} // namespace quro::bench
