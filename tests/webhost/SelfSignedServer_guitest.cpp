// A server with its own (self-signed) certificate, added in the bundled page as a person would:
// the certificate question comes up when the page's first request fails, the answer is kept, and
// the same decision then holds for the page, the player, sync downloads and their artwork.
#include "webhost/AppDelegate.h"
#include "webhost/MyMainViewController.h"

#include "connection/CertificateManager.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "platform/TrustStore.h"
#include "playback/MpvTrustedCertificates.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeReachability.h"
#include "support/OffMainThread.h"
#include "support/PageNativeSync.h"
#include "support/PageScripts.h"
#include "support/RawHttpClient.h"
#include "support/SilentPagePlayback.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"
#include "sync/DownloadManager.h"
#include "sync/NativeSync.h"
#include "webhost/JsLiteral.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

constexpr auto kTimeout = 60s;
constexpr std::string_view kMediaBytes = "the bytes of a film";

/// Keeps the addresses the page asks the player to play.
class RecordingPlayback : public testing::SilentPagePlayback {
public:
    std::vector<std::string> videos;

    void playVideo(const std::optional<std::string>& url, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {
        videos.push_back(url.value_or(""));
    }
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SelfSignedServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
        platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));

        MyMainViewController::Options options;
        // The question's seam: what a person answers in the dialog.
        options.askTrust = [this](const std::string& title, const std::string& message,
                                  std::function<void(bool)> answer) {
            questions.push_back(title + "|" + message);
            if (holdAnswer)
                heldAnswer = std::move(answer);
            else
                answer(answerOK);
        };
        options.makePlayback = [this](MyMainViewController&) { return playback; };
        nativeSync = testing::makePageNativeSync(downloads, [this]() -> WebViewMessageDelegate* { return host.get(); });
        options.nativeSync = std::make_shared<ForwardingMessageHandler>(
            [this](const ScriptMessage& message) { nativeSync->userContentController(message); });
        options.serverDiscovery = {.host = "127.0.0.1", .port = 9, .scheduler = nullptr, .makeSocket = {}};
        host = std::make_unique<MyMainViewController>(std::move(options));
        delegate = std::make_unique<AppDelegate>(AppDelegate::Options{testing::HeldLoopbackPort().port(), {}, host.get(),
                                                                      nullptr, testing::FakeReachability::make(), {}, {},
                                                                      {}, nullptr, nullptr, {}, {}});
        ASSERT_TRUE(delegate->application(nullptr, {}));
        ASSERT_TRUE(waitFor("document.body.classList.contains('ready') && location.hash === '#/connect'"))
            << "the page did not start";
    }

    void TearDown() override {
        // A pass still running may wait on the main queue.
        testing::runOffMainThread([this] { nativeSync.reset(); }, kTimeout);
        // Reports still queued may wait on the main thread, so it keeps running meanwhile.
        for (const auto& session : {downloads->backgroundSession(), downloads->downloadSession()}) {
            auto passed = std::make_shared<std::atomic<bool>>(false);
            session->delegateQueue().async([passed] { *passed = true; });
            EXPECT_TRUE(MainQueue::runUntil([&] { return passed->load(); }, kTimeout));
        }
        MainQueue::drain();
        downloads.reset();
        delegate.reset();
        host.reset();
        platform::Keychain::setShared(nullptr);
    }

    std::optional<std::string> evaluate(const std::string& script) {
        return testing::evaluateInPage(*host, script, kTimeout);
    }
    bool waitFor(const std::string& condition) { return testing::waitForPage(*host, condition, kTimeout); }
    std::string text(const std::string& selector) {
        return evaluate("(function(){var n=document.querySelector(" + jsStringLiteral(selector) +
                        ");return n?n.textContent:null;})()")
            .value_or("");
    }
    void type(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(selector) + ")")) << selector;
        evaluate("document.querySelector(" + jsStringLiteral(selector) + ").value=" + jsStringLiteral(value) + "; 0");
    }
    void submit(const std::string& selector) {
        evaluate("document.querySelector(" + jsStringLiteral(selector) + ").requestSubmit(); 0");
    }
    void click(const std::string& selector) { ASSERT_TRUE(testing::clickInPage(*host, selector, kTimeout)) << selector; }
    void connect() {
        evaluate("document.getElementById('connectStatus').textContent = ''; 0");
        type("#serverAddress", server.baseUrl());
        submit("#addServerForm");
    }

    testing::TestDataRoot dataRoot;
    testing::TestIdentity identity = testing::makeSelfSigned(testing::kLoopbackNames);
    testing::FakeQuroServer server{testing::FakeQuroServer::TlsIdentity{identity, {}}};
    testing::FakeMediaLibrary library{server, [this] {
                                          testing::FakeMediaLibrary::Options options;
                                          options.mediaFile = dataRoot.path() / "served-media.bin";
                                          std::ofstream(*options.mediaFile, std::ios::binary) << kMediaBytes;
                                          return options;
                                      }()};
    bool answerOK = true;
    /// Keeps the question open until the test answers through `heldAnswer`.
    bool holdAnswer = false;
    std::function<void(bool)> heldAnswer;
    std::vector<std::string> questions;
    std::shared_ptr<RecordingPlayback> playback = std::make_shared<RecordingPlayback>();
    std::unique_ptr<MyMainViewController> host;
    std::shared_ptr<DownloadManager> downloads = DownloadManager::make([this] { return host.get(); });
    std::unique_ptr<NativeSync> nativeSync;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(SelfSignedServerTest, WhileTheQuestionIsOpenThePageWaitsAndSettingsCanForgetTheAnswer) {
    holdAnswer = true;
    connect();
    const std::string waiting = "Waiting for your answer about the certificate of 127.0.0.1\u2026";
    ASSERT_TRUE(MainQueue::runUntil([&] { return heldAnswer != nullptr; }, kTimeout));
    ASSERT_TRUE(waitFor("document.getElementById('connectStatus').textContent === " + jsStringLiteral(waiting)))
        << text("#connectStatus");
    // The page's own request has failed underneath by now; the waiting text stays.
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(text("#connectStatus"), "\"" + waiting + "\"");
    auto answer = std::move(heldAnswer);
    answer(false);
    ASSERT_TRUE(waitFor("document.getElementById('connectStatus').textContent.indexOf('was not trusted') >= 0"))
        << text("#connectStatus");

    evaluate("location.hash = '#/settings'; 0");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#trustDecisions .trust-decision').length === 1"));
    EXPECT_EQ(text("#trustDecisions .trust-host"), "\"127.0.0.1\"");
    EXPECT_EQ(text("#trustDecisions .trust-subject"),
              "\"" + platform::Certificate(identity.certificate.get()).subjectSummary() + "\"");
    EXPECT_EQ(text("#trustDecisions .trust-status"), "\"Refused\"");
    click("#trustDecisions .forget-trust");
    ASSERT_TRUE(waitFor("document.querySelector('#trustDecisions .empty')"));
    EXPECT_TRUE(platform::TrustStore::hostDecisions().empty());

    // The next connection asks again; this time the answer is OK.
    holdAnswer = false;
    evaluate("location.hash = '#/connect'; 0");
    ASSERT_TRUE(waitFor("document.querySelector('#serverAddress')"));
    connect();
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    EXPECT_EQ(questions.size(), 2u);
}

TEST_F(SelfSignedServerTest, TrustedOnceItServesThePagePlaybackAndDownloads) {
    connect();
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "Trust Certificate|" + CertificateTrustQuestion::messageFor(
                                                       platform::Certificate(identity.certificate.get())));
    EXPECT_EQ(CertificateManager::defaultManager().getTrustStatusForCertificate(platform::Certificate(identity.certificate.get()),
                                                                  "127.0.0.1"),
              CertificateManager::trusted)
        << "the answer is kept in the trust store";

    type("#userName", library.options().userName);
    type("#password", library.options().password);
    submit("#signInForm");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    click("#libraries .library[data-id='lib-movies']");
    ASSERT_TRUE(waitFor("(function(){var i=document.querySelector(\".tile[data-id='movie-0'] img[src]\");"
                        "return i && i.complete && i.naturalWidth > 0;})()"))
        << "the server's pictures load too";

    // Played: the engine's load of the stream trusts this certificate besides the system's authorities.
    evaluate("location.hash = '#/item/movie-0'; 0");
    click("#itemActions button.primary");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.front().rfind(server.baseUrl() + "/quro/Videos/movie-0/stream", 0), 0u)
        << playback->videos.front();
    const auto trust = engineTrustFor(playback->videos.front());
    ASSERT_TRUE(trust);
    EXPECT_NE(readFile(trust->caFile).find(identity.certificatePem()), std::string::npos);
    evaluate("QuroApp.player.stop(); 0");

    // Downloaded by the native sync pass, with its artwork, over the same certificate.
    evaluate("location.hash = '#/item/movie-1'; 0");
    click("#downloadButton");
    const auto file = dataRoot.path() / "Documents/Video/Blue_Harbour/movie-1.mkv";
    const auto artwork = dataRoot.path() / "Documents/images/movie-1_Primary_0";
    ASSERT_TRUE(MainQueue::runUntil([&] { return std::filesystem::exists(file) && std::filesystem::exists(artwork); },
                                    kTimeout));
    EXPECT_EQ(readFile(file), kMediaBytes);
    EXPECT_EQ(questions.size(), 1u) << "asked once for the whole run";
}

TEST_F(SelfSignedServerTest, ACancelledCertificateIsRefusedAgainWithoutAskingAndThePageSaysWhy) {
    answerOK = false;
    const std::string refused = "\"The certificate of 127.0.0.1 was not trusted, so this server cannot be used.\"";
    for (const char* attempt : {"answered Cancel", "the kept decision"}) {
        SCOPED_TRACE(attempt);
        connect();
        // Past "Waiting for your answer about the certificate …", which shows while the question is open.
        ASSERT_TRUE(waitFor("document.getElementById('connectStatus').textContent.indexOf('was not trusted') >= 0"))
            << text("#connectStatus");
        EXPECT_EQ(text("#connectStatus"), refused);
        EXPECT_EQ(evaluate("location.hash"), "\"#/connect\"");
        EXPECT_EQ(questions.size(), 1u);
    }
    EXPECT_EQ(CertificateManager::defaultManager().getTrustStatusForCertificate(platform::Certificate(identity.certificate.get()),
                                                                  "127.0.0.1"),
              CertificateManager::rejected);
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/quro/system/info/public") << "no request went through";
}

} // namespace
} // namespace quro
