#include "SignedInPage.h"

#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "support/PageScripts.h"
#include "support/RawHttpClient.h"
#include "webhost/JsLiteral.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <random>

namespace quro::bench {

SignedInPage* SignedInPage::start(Options options) {
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    // Never destroyed: the benchmarks use it until the process ends.
    auto* page = new SignedInPage(std::move(options));
    return page->signedIn_ ? page : nullptr;
}

SignedInPage* SignedInPage::orSkip(SignedInPage* page, benchmark::State& state) {
    if (!page)
        state.SkipWithError("no display, or the page did not sign in: run under xvfb-run (scripts/bench does)");
    return page;
}

SignedInPage::SignedInPage(Options options)
    : root_(std::filesystem::temp_directory_path() /
            ("quro-bench-" + options.name + "-" + std::to_string(std::random_device()()))) {
    platform::DataRoot::set(root_);
    std::filesystem::create_directories(root_);
    platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
    library_ = std::make_unique<testing::FakeMediaLibrary>(
        server_, options.library ? options.library(root_) : testing::FakeMediaLibrary::Options{});
    MyMainViewController::Options hostOptions;
    hostOptions.makePlayback = std::move(options.makePlayback);
    host_ = std::make_unique<MyMainViewController>(std::move(hostOptions));
    AppDelegate::Options launch;
    launch.httpBasePort = testing::HeldLoopbackPort().port();
    launch.host = host_.get();
    delegate_ = std::make_unique<AppDelegate>(std::move(launch));
    if (!delegate_->application(nullptr, {}) || !waitFor("document.body.classList.contains('ready')"))
        return;
    const std::string credentials = R"({"Servers":[{"Id":")" + library_->options().serverId +
                                    R"(","Name":"Fake","ManualAddress":")" + server_.baseUrl() +
                                    R"(","AccessToken":")" + testing::FakeMediaLibrary::kAccessToken +
                                    R"(","UserId":")" + testing::FakeMediaLibrary::kUserId +
                                    R"("}],"CurrentServerId":")" + library_->options().serverId + R"("})";
    evaluate("localStorage.setItem('quro.credentials', " + jsStringLiteral(credentials) + ");"
             "history.replaceState(null, '', location.pathname + location.search); 0");
    webkit_web_view_reload(host_->wkWebView());
    signedIn_ = waitFor("document.body.classList.contains('ready') && location.hash === '#/home'");
}

std::optional<std::string> SignedInPage::evaluate(const std::string& script) {
    return testing::evaluateInPage(*host_, script, kTimeout);
}

bool SignedInPage::waitFor(const std::string& condition) { return testing::waitForPage(*host_, condition, kTimeout); }

std::optional<std::string> SignedInPage::awaitInPage(const std::string& body) {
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
    platform::MainQueue::runUntil([&] { return call.done; }, kTimeout);
    return call.done ? call.json : std::nullopt;
}

} // namespace quro::bench
