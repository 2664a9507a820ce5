// A server with its own (self-signed) certificate, added in the bundled page as a person would:
// the certificate question comes up when the page's first request fails, the answer is kept, and
// the same decision then holds for the page, the player, sync downloads and their artwork.
#include "webhost/MyMainViewController.h"

#include "connection/CertificateManager.h"
#include "platform/MainQueue.h"
#include "platform/TrustStore.h"
#include "playback/MpvTrustedCertificates.h"
#include "support/FakeMediaLibrary.h"
#include "support/FileBytes.h"
#include "support/SilentPagePlayback.h"
#include "support/TestCertificates.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageHostTest.h"
#include "webhost/WebViewResourceTrust.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

class SelfSignedServerTest : public testing::PageHostTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageHostTest::SetUp());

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
        ASSERT_NO_FATAL_FAILURE(startApplication(std::move(options), {.startsSync = false}));
        ASSERT_TRUE(waitFor("location.hash === '#/connect'")) << "the page did not start";
    }

    /// Sets the value of the field `selector` finds, with no input event.
    void fill(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(selector) + ")")) << selector;
        evaluate("document.querySelector(" + jsStringLiteral(selector) + ").value=" + jsStringLiteral(value) + "; 0");
    }
    void connect() {
        evaluate("document.getElementById('connectStatus').textContent = ''; 0");
        fill("#serverAddress", server.baseUrl());
        submit("#addServerForm");
    }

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

    ASSERT_TRUE(goTo("#/settings", "document.querySelectorAll('#trustDecisions .trust-decision').length === 1"));
    EXPECT_EQ(text("#trustDecisions .trust-host"), "\"127.0.0.1\"");
    EXPECT_EQ(text("#trustDecisions .trust-subject"),
              "\"" + platform::Certificate(identity.certificate.get()).subjectSummary() + "\"");
    EXPECT_EQ(text("#trustDecisions .trust-status"), "\"Refused\"");
    click("#trustDecisions .forget-trust");
    ASSERT_TRUE(waitFor("document.querySelector('#trustDecisions .empty')"));
    EXPECT_TRUE(platform::TrustStore::hostDecisions().empty());

    // The next connection asks again; this time the answer is OK.
    holdAnswer = false;
    ASSERT_TRUE(goTo("#/connect", "document.querySelector('#serverAddress')"));
    connect();
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    EXPECT_EQ(questions.size(), 2u);
}

// The page hears that the certificate is trusted before the web view's network side holds it: the
// address tried again at once fails its check once more, and is tried again when that is decided.
TEST_F(SelfSignedServerTest, ATryThatMeetsTheCertificateCheckAgainIsTriedOnceItIsDecided) {
    holdAnswer = true;
    connect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return heldAnswer != nullptr; }, kTimeout));
    ASSERT_TRUE(waitFor("/Waiting for your answer/.test(document.getElementById('connectStatus').textContent)"))
        << text("#connectStatus");
    host->respondToWebview(WebViewResourceTrust::decisionScript("127.0.0.1", true));
    ASSERT_TRUE(waitFor("document.getElementById('connectStatus').classList.contains('error')"))
        << "the try made at once fails: " << text("#connectStatus");
    auto answer = std::move(heldAnswer);
    answer(true);
    EXPECT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    EXPECT_EQ(questions.size(), 1u);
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

    fill("#userName", library.options().userName);
    fill("#password", library.options().password);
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
    EXPECT_NE(testing::fileBytes(trust->caFile).find(identity.certificatePem()), std::string::npos);
    evaluate("QuroApp.player.stop(); 0");

    // Downloaded by the native sync pass, with its artwork, over the same certificate.
    // Once its details replace those of the movie played, which have a Download button too.
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('itemName') && "
                                       "document.getElementById('itemName').textContent === 'Blue Harbour'"));
    click("#downloadButton");
    const auto file = dataRoot.path() / "Documents/Video/Blue_Harbour/movie-1.mkv";
    const auto artwork = dataRoot.path() / "Documents/images/movie-1_Primary_0";
    ASSERT_TRUE(MainQueue::runUntil([&] { return std::filesystem::exists(file) && std::filesystem::exists(artwork); },
                                    kTimeout));
    EXPECT_EQ(testing::fileBytes(file), kMediaBytes);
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
