/*
 * Drives a caching HTTP session against a fake server and counts the requests that reach the
 * server. Each session wraps a plain session with a disk cache in a temporary folder. It reads its
 * clock from the fixture's atomic `now`, so a test moves time forward by storing to `now` instead
 * of waiting. The tests cover freshness by max-age, revalidation by ETag, answers that must never
 * be stored, separation by identity, forgetting after a successful POST, and a single report for a
 * cancelled task.
 */
#include "platform/CachingHttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/RunHttpTask.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>

namespace quro::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::runHttpTask;
using testing::TestDataRoot;

class CachingHttpSessionTest : public ::testing::Test {
protected:
    // A new session over the same cache folder sees what an earlier one wrote, which is how the
    // first test checks a restart. The clock lambda captures `this`, so a session must not outlive
    // the fixture.
    std::shared_ptr<HttpSession> makeSession() {
        return makeCachingHttpSession(HttpSession::make({}), std::make_shared<HttpCache>(root.path() / "nsurlcache"),
                                      [this] { return now.load(); });
    }

    // Counts recorded requests with exactly this path; each comparison adds 1 or 0.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == path;
        return count;
    }

    TestDataRoot root;
    FakeQuroServer server;
    // Starts at a fixed instant so the expiry arithmetic is the same on every run. It is declared
    // before `session` because members initialize in declaration order, and makeSession reads
    // `root` and captures `now`.
    std::atomic<HttpCacheClock::time_point> now{HttpCacheClock::from_time_t(1'700'000'000)};
    std::shared_ptr<HttpSession> session = makeSession();
};

TEST_F(CachingHttpSessionTest, AFreshAnswerIsHandedBackWithoutAskingTheServerAgain) {
    server.route("GET", "/Items/1/Images/Primary",
                 FakeReply(200, "picture").withContentType("image/jpeg").withHeader("Cache-Control", "public, max-age=60"));
    const auto url = server.baseUrl() + "/Items/1/Images/Primary";
    const auto first = runHttpTask(*session, url);
    ASSERT_FALSE(first.error);

    // 30 s into a 60 s max-age the answer is still fresh, so the second answer must come from the
    // cache and the server's count stays at 1.
    now = now.load() + 30s;
    const auto second = runHttpTask(*session, url);
    ASSERT_FALSE(second.error);
    ASSERT_TRUE(second.response);
    EXPECT_EQ(second.response->statusCode, 200);
    EXPECT_EQ(second.data, "picture");
    EXPECT_EQ(requestsFor("/Items/1/Images/Primary"), 1u);

    // Also after a restart: a new session over the same folder.
    session = makeSession();
    EXPECT_EQ(runHttpTask(*session, url).data, "picture");
    EXPECT_EQ(requestsFor("/Items/1/Images/Primary"), 1u);

    // Now 30 + 31 = 61 s after the first answer, past max-age=60, so the kept answer is stale and
    // the server is asked a second time.
    now = now.load() + 31s;
    EXPECT_EQ(runHttpTask(*session, url).data, "picture");
    EXPECT_EQ(requestsFor("/Items/1/Images/Primary"), 2u) << "stale: asked again";
}

TEST_F(CachingHttpSessionTest, AStaleAnswerIsRevalidatedAndA304IsAnsweredWithTheKeptBody) {
    std::atomic<int> asked{0};
    server.routeHandler("GET", "/Users/u/Items/1", [&](const httplib::Request& request, httplib::Response& response) {
        ++asked;
        // The first request carries no If-None-Match and gets the full body with ETag "v1". The
        // second sends the kept tag and gets an empty 304, which the session must turn into a 200
        // carrying the body it kept.
        if (request.get_header_value("If-None-Match") == "\"v1\"") {
            response.status = 304;
            response.set_header("ETag", "\"v1\"");
            return;
        }
        response.status = 200;
        response.set_header("ETag", "\"v1\"");
        response.set_content(R"({"Id":"1"})", "application/json");
    });
    const auto url = server.baseUrl() + "/Users/u/Items/1";
    ASSERT_EQ(runHttpTask(*session, url).data, R"({"Id":"1"})");
    const auto revalidated = runHttpTask(*session, url);
    ASSERT_FALSE(revalidated.error);
    ASSERT_TRUE(revalidated.response);
    EXPECT_EQ(revalidated.response->statusCode, 200);
    EXPECT_EQ(revalidated.data, R"({"Id":"1"})");
    // Both calls reach the server because this reply has only an ETag and no max-age, so it is
    // kept for revalidation but never served unasked.
    EXPECT_EQ(asked.load(), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
}

TEST_F(CachingHttpSessionTest, WhatMayNotBeKeptAlwaysGoesToTheServer) {
    server.route("GET", "/private", FakeReply(200, "secret").withHeader("Cache-Control", "no-store, max-age=60"));
    server.route("GET", "/plain", FakeReply(200, "{}"));
    server.route("GET", "/missing", FakeReply(404, "").withHeader("Cache-Control", "max-age=60"));
    // Three kinds of answer are not kept: no-store even beside max-age, no caching headers at all,
    // and a non-200 status even with max-age. Each path is fetched twice and must reach the server
    // both times.
    for (const char* path : {"/private", "/plain", "/missing"}) {
        SCOPED_TRACE(path);
        runHttpTask(*session, server.baseUrl() + path);
        runHttpTask(*session, server.baseUrl() + path);
        EXPECT_EQ(requestsFor(path), 2u);
    }
    // None of the three answers may have written anything into the cache folder.
    EXPECT_TRUE(std::filesystem::is_empty(root.path() / "nsurlcache"));
}

TEST_F(CachingHttpSessionTest, AnotherIdentityIsNeverAnsweredWithWhatOneIdentityWasSent) {
    server.route("GET", "/Users/me", FakeReply(200, "alice").withHeader("Cache-Control", "max-age=60"));
    HttpRequest alice(server.baseUrl() + "/Users/me");
    alice.setValue("Token=\"a\"", "X-Quro-Authorization");
    // Bob starts as a copy of Alice's request, so only the authorization header differs, and the
    // same max-age=60 answer must not serve the second identity.
    HttpRequest bob = alice;
    bob.setValue("Token=\"b\"", "X-Quro-Authorization");
    runHttpTask(*session, alice);
    runHttpTask(*session, bob);
    EXPECT_EQ(requestsFor("/Users/me"), 2u);
}

TEST_F(CachingHttpSessionTest, ASuccessfulChangeForgetsWhatWasKeptForItsUrl) {
    server.route("GET", "/Users/u/FavoriteItems/1", FakeReply(200, "old").withHeader("Cache-Control", "max-age=60"));
    server.route("POST", "/Users/u/FavoriteItems/1", FakeReply(200, "{}"));
    const auto url = server.baseUrl() + "/Users/u/FavoriteItems/1";
    runHttpTask(*session, url);
    HttpRequest change(url);
    change.method = "POST";
    runHttpTask(*session, change);
    // The cache forgets on its own queue; a GET made after the change's report is queued behind it.
    runHttpTask(*session, url);
    // GET, POST, then GET again makes three requests, because the POST's success dropped the kept
    // GET answer.
    EXPECT_EQ(requestsFor("/Users/u/FavoriteItems/1"), 3u);
}

TEST_F(CachingHttpSessionTest, ACancelledTaskReportsCancelledOnce) {
    server.route("GET", "/slow", FakeReply(200, "late").withDelay(2s));
    auto reports = std::make_shared<std::atomic<int>>(0);
    auto reported = std::make_shared<std::promise<HttpResult>>();
    auto result = reported->get_future();
    // The callback owns its counter and promise through shared_ptrs, so a late report still has
    // live targets. Only the first report fulfils the promise, since a second set_value would
    // throw.
    auto task = session->dataTask(HttpRequest(server.baseUrl() + "/slow"), [reports, reported](HttpResult outcome) {
        if (++*reports == 1)
            reported->set_value(std::move(outcome));
    });
    // The cancel comes right after resume, while the server holds the reply for 2 s, so the
    // outcome must be a cancelled error with no response.
    task->resume();
    task->cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto outcome = result.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, HttpErrorCode::cancelled);
    EXPECT_FALSE(task->response());
    // Whatever the inner request still does, no second report comes.
    runHttpTask(*session, server.baseUrl() + "/slow");
    // The second /slow request sits through the same 2 s delay, which gives the cancelled inner
    // request time to finish before the count is read.
    EXPECT_EQ(reports->load(), 1);
    EXPECT_EQ(task->state(), HttpTask::State::completed);
}

} // namespace
} // namespace quro::platform
