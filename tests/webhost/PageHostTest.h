// The fixture of the page tests that start the application's page host as the application does:
// the host from the test's options, the sync coordinator behind the page's sync messages (the real
// sync pass into the fixture's download manager), and the app delegate on a loopback port, with
// the keychain in the test's data folder and discovery and wake-up packets on loopback. Beside it,
// what such tests do in the page, each step waiting up to `kTimeout`.
#pragma once

#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "support/FakeReachability.h"
#include "support/OffMainThread.h"
#include "support/PageNativeSync.h"
#include "support/PageScripts.h"
#include "support/RawHttpClient.h"
#include "support/TestDataRoot.h"
#include "sync/DownloadManager.h"
#include "sync/NativeSync.h"
#include "webhost/AppDelegate.h"
#include "webhost/JsLiteral.h"
#include "webhost/MyMainViewController.h"
#include "webhost/ScriptMessage.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro::testing {

class PageHostTest : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kTimeout{60};

    /// What the application starts with, beside the host's options.
    struct Start {
        /// The first port its web server tries; 0: a free one.
        std::uint16_t basePort = 0;
        /// Its clock; null: the real one.
        platform::Scheduler* clock = nullptr;
        /// Whether it starts sync runs of its own (background fetches), through `nativeSync`.
        bool startsSync = true;
        /// The loopback port that server discovery asks.
        std::uint16_t discoveryPort = 9;
    };

    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the page tests under xvfb-run";
        platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
    }

    void TearDown() override {
        // Passes and download reports still queued use the host.
        stopSync();
        // Reports still queued may wait on the main thread, so it keeps running meanwhile.
        for (const auto& session : {downloads->backgroundSession(), downloads->downloadSession()}) {
            auto passed = std::make_shared<std::atomic<bool>>(false);
            session->delegateQueue().async([passed] { *passed = true; });
            EXPECT_TRUE(platform::MainQueue::runUntil([&] { return passed->load(); }, kTimeout));
        }
        platform::MainQueue::drain();
        downloads.reset();
        delegate.reset();
        host.reset();
        platform::Keychain::setShared(nullptr);
    }

    /// Starts the application as the user does, with the host that `options` make once its sync
    /// messages go to a new `nativeSync` and its packets stay on loopback; fails unless the page
    /// gets ready.
    void startApplication(MyMainViewController::Options options, const Start& start) {
        nativeSync = makePageNativeSync(
            downloads, [this]() -> WebViewMessageDelegate* { return host.get(); },
            [this](const std::string& text) { alerted(text); }, cameraRollUpload);
        options.nativeSync = std::make_shared<ForwardingMessageHandler>([this](const ScriptMessage& message) {
            heardSyncMessage(message);
            nativeSync->userContentController(message);
        });
        options.serverDiscovery = {.host = "127.0.0.1", .port = start.discoveryPort, .scheduler = nullptr, .makeSocket = {}};
        options.wakeOnLanBroadcastAddress = "127.0.0.1";
        host = std::make_unique<MyMainViewController>(std::move(options));
        AppDelegate::Options launch;
        launch.httpBasePort = start.basePort ? start.basePort : HeldLoopbackPort().port();
        launch.host = host.get();
        launch.scheduler = start.clock;
        launch.reachability = FakeReachability::make();
        if (start.startsSync)
            launch.startSync = [this] {
                startingSyncRun();
                nativeSync->startSyncWithCompletion();
            };
        delegate = std::make_unique<AppDelegate>(std::move(launch));
        ASSERT_TRUE(delegate->application(nullptr, {}));
        ASSERT_TRUE(waitFor("document.body.classList.contains('ready')")) << "the page did not start";
    }

    /// Quits the application as the user does, its sync coordinator first; `startApplication`
    /// starts it again.
    void quitApplication() {
        stopSync();
        platform::MainQueue::drain();
        delegate.reset();
        host.reset();
    }

    /// Ends the sync coordinator once its queued passes are done. A pass may wait on the main
    /// queue, so the main loop runs meanwhile.
    void stopSync() { runOffMainThread([this] { nativeSync.reset(); }, kTimeout); }

    /// What makes the sync coordinator's camera upload; empty: it has none.
    std::function<std::shared_ptr<CameraRollUpload>()> cameraRollUpload;

    /// Each sync message the page posts, before `nativeSync` takes it.
    virtual void heardSyncMessage(const ScriptMessage&) {}
    /// Each sync run the application starts, before it starts.
    virtual void startingSyncRun() {}
    /// What a sync pass tells the user; called on the pass's thread.
    virtual void alerted(const std::string&) {}

    /// The result of `script` in the page, as JSON text; none when it failed.
    std::optional<std::string> evaluate(const std::string& script) { return evaluateInPage(*host, script, kTimeout); }

    /// Waits until the page's `condition` holds.
    bool waitFor(const std::string& condition) { return waitForPage(*host, condition, kTimeout); }

    /// The text of the element `selector` finds, as JSON; empty when the page did not answer.
    std::string text(const std::string& selector) {
        return evaluate("(function(){var n=document.querySelector(" + jsStringLiteral(selector) +
                        ");return n?n.textContent:null;})()")
            .value_or("");
    }

    void click(const std::string& selector) { ASSERT_TRUE(clickInPage(*host, selector, kTimeout)) << selector; }

    /// Types into the field `selector` finds, as a person does.
    void type(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(typeInPage(*host, selector, value, kTimeout)) << selector;
    }

    void submit(const std::string& selector) {
        evaluate("document.querySelector(" + jsStringLiteral(selector) + ").requestSubmit(); 0");
    }

    /// Shows the page's view at `hash`, and waits until `condition` holds.
    bool goTo(const std::string& hash, const std::string& condition) {
        evaluate("location.hash = " + jsStringLiteral(hash) + "; 0");
        return waitFor(condition);
    }

    void signIn(const std::string& password) {
        type("#userName", "alice");
        type("#password", password);
        submit("#signInForm");
    }

    /// From the first start to the libraries of the signed-in user `password` belongs to, on the
    /// server at `address`.
    void addServerAndSignIn(const std::string& address, const std::string& password) {
        ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
        type("#serverAddress", address);
        submit("#addServerForm");
        ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
        signIn(password);
        ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    }

    TestDataRoot dataRoot;
    std::unique_ptr<MyMainViewController> host;
    std::shared_ptr<DownloadManager> downloads = DownloadManager::make([this] { return host.get(); });
    std::unique_ptr<NativeSync> nativeSync;
    std::unique_ptr<AppDelegate> delegate;
};

} // namespace quro::testing
