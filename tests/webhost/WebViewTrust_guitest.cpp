/*
 * Checks that fetch requests made by a page in MyMainViewController reach a TLS server with a
 * self-signed certificate only when CertificateManager trusts that certificate for the host in
 * question. One fake server and one certificate serve four cases. Each case builds a fresh data
 * root, controller and window, and may record trust before the view exists or after it is shown.
 * It then loads a page of another origin and waits until the page's title reports how the fetch
 * ended. The trust prompt is replaced by a callback that counts questions and always declines, so
 * an undecided certificate makes the fetch fail.
 */
#include "webhost/MyMainViewController.h"

#include "connection/CertificateManager.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// Generous: the first web content process of a run starts slowly under Xvfb.
constexpr auto kTrustPageTimeout = 60s;

/// A page of another origin that fetches from `url` and shows the outcome in its title.
std::string fetchingPage(const std::string& url) {
    // The title stays empty until the fetch settles, and the test's wait loop keys on that:
    // 'fetched:' plus the body on success, 'failed' on any rejection, such as a refused
    // certificate.
    return "<!DOCTYPE html><html><head><title></title></head><body><script>fetch('" + url +
           "').then(function (reply) { return reply.text(); })"
           ".then(function (text) { document.title = 'fetched:' + text; },"
           " function () { document.title = 'failed'; });</script></body></html>";
}

/// The page's own requests to a server whose self-signed certificate the user decided about.
TEST(WebViewTrust, ThePagesOwnRequestsReachAServerTrustedForItsHostAndNoOther) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
    const auto identity = testing::makeSelfSigned(testing::kLoopbackNames);
    testing::FakeQuroServer server(testing::FakeQuroServer::TlsIdentity{identity, {}});
    server.route("GET", "/probe",
                 testing::FakeReply(200, "reached").withContentType("text/plain").withHeader("Access-Control-Allow-Origin", "*"));
    const platform::Certificate certificate(identity.certificate.get());

    enum class When { beforeStart, whileRunning, never };
    struct Case {
        const char* name;
        When when;
        const char* host;
        const char* title;
        int questions;
    };
    // The question is answered "Cancel".
    const Case cases[] = {
        {"trusted before the start", When::beforeStart, "127.0.0.1", "fetched:reached", 0},
        {"trusted while the page runs", When::whileRunning, "127.0.0.1", "fetched:reached", 0},
        {"never decided", When::never, "127.0.0.1", "failed", 1},
        {"trusted for another host", When::beforeStart, "localhost", "failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared first in the loop body, so it is destroyed last, after the window and
        // controller that are torn down at the end of the iteration.
        testing::TestDataRoot dataRoot;
        const auto trust = [&] {
            CertificateManager::defaultManager().setTrustStatus(CertificateManager::trusted, certificate, c.host);
        };
        if (c.when == When::beforeStart)
            trust();
        // Counts how often the prompt runs; the last column of each case says how many questions
        // are expected.
        int questions = 0;
        MyMainViewController::Options options;
        options.askTrust = [&](const std::string&, const std::string&, std::function<void(bool)> answer) {
            ++questions;
            answer(false);
        };
        auto host = std::make_unique<MyMainViewController>(std::move(options));
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), host->view());
        gtk_widget_show_all(window);
        if (c.when == When::whileRunning)
            trust();
        ASSERT_TRUE(MainQueue::drain());

        webkit_web_view_load_html(host->wkWebView(), fetchingPage(server.baseUrl() + "/probe").c_str(),
                                  "http://localhost/");
        std::string title;
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                const char* shown = webkit_web_view_get_title(host->wkWebView());
                title = shown ? shown : "";
                return !title.empty();
            },
            kTrustPageTimeout));
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(questions, c.questions) << "only an undecided certificate is asked about";

        // Destroying the window, then the controller, then draining queued main-thread work keeps
        // leftovers of one case out of the next.
        gtk_widget_destroy(window);
        host.reset();
        MainQueue::drain();
    }
}

} // namespace
} // namespace quro
