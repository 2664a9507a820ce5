/*
 * Tests HttpSession end to end against a local fake server. Covers status and bodies handed back
 * unchanged, requests forwarded exactly, header and URL validation, and redirects with the
 * authorization that survives them. Also covers idle and total time-outs, ceilings on bodies held
 * in memory, and ending tasks by cancel, invalidateAndCancel or endAll, including while a name
 * lookup hangs. HttpSessionTest gives each test a fresh fake server and a default session, and
 * runHttpTask drives one task to its result. Most tests are tables whose SCOPED_TRACE names the
 * failing case.
 */
#include "platform/HttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/InflatingBody.h"
#include "support/OversizedBody.h"
#include "support/PollUntil.h"
#include "support/RunHttpTask.h"
#include "support/SilentNameServer.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <vector>

namespace quro::platform {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;
using testing::runHttpTask;

// Formats the numeric code and detail for failure messages, or "no error" when the result has
// none.
std::string errorText(const HttpResult& result) {
    return result.error ? std::to_string(result.error->numericCode()) + " " + result.error->detail : "no error";
}

class HttpSessionTest : public ::testing::Test {
protected:
    // Builds a session from a configuration alone, without a delegate argument.
    std::shared_ptr<HttpSession> makeSession(HttpSessionConfiguration configuration = {}) {
        return HttpSession::make(std::move(configuration));
    }

    FakeQuroServer server;
    std::shared_ptr<HttpSession> session = makeSession();
};

struct StatusCase {
    const char* name;
    FakeReply reply;
    int status;
    std::string body;
    // When set, the case must fail with this code; otherwise status and body must match.
    std::optional<HttpErrorCode> error;
};

TEST_F(HttpSessionTest, HandsBackStatusAndBodyOrTheFailure) {
    // 3xx, 5xx and malformed JSON all count as success: the session hands back the raw status and
    // body, and only a transport failure such as the dropped connection becomes an error. The 300
    // reply has no Location, so it is returned rather than followed.
    const std::vector<StatusCase> cases = {
        {"ok-empty", FakeReply(200), 200, "", std::nullopt},
        {"no-content", FakeReply(204), 204, "", std::nullopt},
        {"multiple-choices", FakeReply(300, "choose"), 300, "choose", std::nullopt},
        {"server-error", FakeReply(500, R"({"error":1})"), 500, R"({"error":1})", std::nullopt},
        {"invalid-json", FakeReply(200, "{not json"), 200, "{not json", std::nullopt},
        {"dropped", FakeReply(200, "[]").dropping(), 0, "", HttpErrorCode::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a route named after itself, so cases sharing the one server never
        // collide.
        server.route("GET", std::string("/") + c.name, c.reply);
        HttpResult result = runHttpTask(*session, server.baseUrl() + "/" + c.name);
        if (c.error) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, *c.error) << errorText(result);
            // A failed transfer carries no response at all.
            EXPECT_FALSE(result.response);
            continue;
        }
        ASSERT_FALSE(result.error) << errorText(result);
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->statusCode, c.status);
        EXPECT_EQ(result.data, c.body);
    }
}

// The request must arrive as given: path and percent-encoded query intact, body and headers
// unchanged, and no Expect field added.
TEST_F(HttpSessionTest, SendsMethodHeadersAndBodyAsGivenAndNothingElse) {
    server.route("POST", "/quro/Sessions/Playing", FakeReply(204));
    HttpRequest request(server.baseUrl() + "/quro/Sessions/Playing?a=1&b=%2F");
    request.method = "POST";
    request.setValue("application/json", "Content-Type");
    request.setValue("MediaBrowser Token=\"abc\"", "X-Quro-Authorization");
    request.body = R"({"ItemId":"1"})";
    HttpResult result = runHttpTask(*session, request);
    ASSERT_FALSE(result.error) << errorText(result);

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/quro/Sessions/Playing");
    EXPECT_EQ(recorded[0].query, "a=1&b=%2F");
    EXPECT_EQ(recorded[0].body, R"({"ItemId":"1"})");
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
    EXPECT_EQ(recorded[0].header("X-Quro-Authorization"), "MediaBrowser Token=\"abc\"");
    EXPECT_FALSE(recorded[0].header("Expect"));
}

// A POST with no Content-Type must reach the server with no Content-Type.
TEST_F(HttpSessionTest, PostWithoutContentTypeGetsNoFormTypeFromTheTransport) {
    server.route("POST", "/upload", FakeReply(200));
    HttpRequest request(server.baseUrl() + "/upload");
    request.method = "POST";
    HttpResult result = runHttpTask(*session, request);
    ASSERT_FALSE(result.error) << errorText(result);
    EXPECT_FALSE(server.requests().at(0).header("Content-Type"));
}

// Three sessions times three task kinds give nine identifiers, and all must differ, even between
// tasks of different sessions.
TEST_F(HttpSessionTest, TaskIdentifiersAreUniqueAcrossSessions) {
    std::set<std::uint64_t> identifiers;
    std::vector<std::shared_ptr<HttpTask>> tasks;
    for (int sessionNumber = 0; sessionNumber < 3; ++sessionNumber) {
        // The first pass reuses the fixture's session, the others make fresh ones.
        auto another = sessionNumber == 0 ? session : makeSession();
        tasks.push_back(another->dataTask(HttpRequest(server.baseUrl() + "/a"), {}));
        tasks.push_back(another->downloadTask(HttpRequest(server.baseUrl() + "/b")));
        // None of these tasks is resumed: identifiers must already exist and differ at creation.
        tasks.push_back(another->uploadTask(HttpRequest(server.baseUrl() + "/c"), std::string("body"), {}));
    }
    for (const auto& task : tasks)
        EXPECT_TRUE(identifiers.insert(task->taskIdentifier()).second) << "identifier " << task->taskIdentifier() << " twice";
}

TEST_F(HttpSessionTest, CompletionRunsOnTheDelegateQueue) {
    server.route("GET", "/ping", FakeReply(200));
    std::promise<bool> onQueue;
    auto task = session->dataTask(HttpRequest(server.baseUrl() + "/ping"),
                                  [&](HttpResult) { onQueue.set_value(session->delegateQueue().isCurrent()); });
    // A new task starts suspended and sends nothing until resumed.
    EXPECT_EQ(task->state(), HttpTask::State::suspended);
    task->resume();
    EXPECT_TRUE(onQueue.get_future().get());
}

TEST_F(HttpSessionTest, RefusesHeaderFieldsThatCouldSplitTheRequest) {
    struct Case {
        std::string name;
        std::string value;
    };
    // CR, LF or NUL in a value, and a space, colon or empty name, must all fail with
    // invalidHeaderValue. The NUL case passes length 3 explicitly, since a bare literal would end
    // the string at the NUL.
    const std::vector<Case> cases = {
        {"X-Quro-Authorization", "Token=\"a\"\r\nX-Injected: 1"},
        {"X-Quro-Authorization", "a\nb"},
        {"X-Quro-Authorization", "a\rb"},
        {"X-Quro-Authorization", std::string("a\0b", 3)},
        {"Bad Name", "value"},
        {"Bad:Name", "value"},
        {"", "value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.value);
        HttpRequest request(server.baseUrl() + "/anything");
        request.headers.add(c.name, c.value);
        HttpResult result = runHttpTask(*session, request);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, HttpErrorCode::invalidHeaderValue);
    }
    // No rejected request may have reached the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpSessionTest, AcceptsOnlyHttpAndHttpsUrls) {
    struct Case {
        std::string url;
        HttpErrorCode error;
    };
    // Schemes other than http and https give unsupportedURL, while unparsable or empty text gives
    // badURL.
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/file", HttpErrorCode::unsupportedURL},
        {"file:///etc/passwd", HttpErrorCode::unsupportedURL},
        {"gopher://127.0.0.1/", HttpErrorCode::unsupportedURL},
        {"not a url", HttpErrorCode::badURL},
        {"", HttpErrorCode::badURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpResult result = runHttpTask(*session, c.url);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, c.error) << errorText(result);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// /hopN redirects to /hopN+1 for N from 0 to 10, and /hop11 answers. Starting at /hop1 takes 10
// redirects, exactly the limit, while starting at /hop0 takes 11, one too many.
TEST_F(HttpSessionTest, FollowsRedirectsUpToTheLimit) {
    const int limit = HttpSessionConfiguration{}.maximumRedirects;
    // Guards the default the route layout above depends on.
    ASSERT_EQ(limit, 10);
    for (int i = 0; i <= limit; ++i)
        server.route("GET", "/hop" + std::to_string(i),
                     FakeReply(302).withHeader("Location", "/hop" + std::to_string(i + 1)));
    server.route("GET", "/hop" + std::to_string(limit + 1), FakeReply(200, "arrived"));

    HttpResult withinLimit = runHttpTask(*session, server.baseUrl() + "/hop1");
    ASSERT_FALSE(withinLimit.error) << errorText(withinLimit);
    EXPECT_EQ(withinLimit.data, "arrived");
    // The response names the final URL reached after the redirects, not the one first requested.
    EXPECT_EQ(withinLimit.response->url, server.baseUrl() + "/hop" + std::to_string(limit + 1));

    HttpResult beyondLimit = runHttpTask(*session, server.baseUrl() + "/hop0");
    ASSERT_TRUE(beyondLimit.error);
    EXPECT_EQ(beyondLimit.error->code, HttpErrorCode::httpTooManyRedirects);
}

// A redirect to ftp is refused with unsupportedURL before following it, so only the first request
// reaches the server.
TEST_F(HttpSessionTest, RedirectToAnotherSchemeIsRefused) {
    server.route("GET", "/elsewhere", FakeReply(301).withHeader("Location", "ftp://127.0.0.1/file"));
    HttpResult result = runHttpTask(*session, server.baseUrl() + "/elsewhere");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, HttpErrorCode::unsupportedURL);
    EXPECT_EQ(server.requestCount(), 1u);
}

// A same-host relative 307 keeps the authorization fields. A redirect to a different host name
// drops X-Quro-Authorization, Authorization and Cookie, yet keeps unrelated fields.
TEST_F(HttpSessionTest, AuthorizationFieldsStayWithTheirHost) {
    FakeQuroServer other;
    other.route("GET", "/landing", FakeReply(200));
    server.route("GET", "/landing", FakeReply(200));
    server.route("GET", "/same-host", FakeReply(307).withHeader("Location", "/landing"));
    server.route("GET", "/other-host", FakeReply(302).withHeader("Location", other.baseUrl("localhost") + "/landing"));

    auto request = [&](const std::string& path) {
        HttpRequest r(server.baseUrl() + path);
        r.setValue("MediaBrowser Token=\"secret\"", "X-Quro-Authorization");
        r.setValue("Bearer secret", "Authorization");
        r.setValue("session=secret", "Cookie");
        r.setValue("kept", "X-Other");
        return r;
    };

    ASSERT_FALSE(runHttpTask(*session, request("/same-host")).error);
    // back() is the followed /landing request, the last one this server saw.
    auto sameHost = server.requests().back();
    EXPECT_EQ(sameHost.path, "/landing");
    EXPECT_EQ(sameHost.header("X-Quro-Authorization"), "MediaBrowser Token=\"secret\"");
    EXPECT_EQ(sameHost.header("Authorization"), "Bearer secret");

    HttpResult moved = runHttpTask(*session, request("/other-host"));
    ASSERT_FALSE(moved.error) << errorText(moved);
    ASSERT_EQ(other.requestCount(), 1u);
    auto otherHost = other.requests().front();
    EXPECT_FALSE(otherHost.header("X-Quro-Authorization"));
    EXPECT_FALSE(otherHost.header("Authorization"));
    EXPECT_FALSE(otherHost.header("Cookie"));
    EXPECT_EQ(otherHost.header("X-Other"), "kept");
}

TEST_F(HttpSessionTest, TheTokenFollowsARedirectOnlyToTheSameSchemeHostAndPort) {
    auto authority = testing::makeAuthority("Quro Redirect Authority");
    FakeQuroServer otherPort;
    FakeQuroServer secure(FakeQuroServer::TlsIdentity{testing::makeLeaf(authority, testing::kLoopbackNames), {authority}});
    HttpSessionConfiguration configuration;
    configuration.trustAnchorsPem = authority.certificatePem();
    // A session trusting the authority is needed so the https case can connect at all.
    auto trusting = makeSession(configuration);

    struct Case {
        const char* name;
        FakeQuroServer& target;
        std::string location;
        bool keepsToken;
    };
    const std::vector<Case> cases = {
        {"same origin, relative", server, "/landing?api_key=secret&x=1", true},
        {"same origin, absolute", server, server.baseUrl() + "/landing?api_key=secret&x=1", true},
        {"another port on the same host", otherPort, otherPort.baseUrl() + "/landing?api_key=secret&x=1", false},
        {"another host name for the same server", server, server.baseUrl("localhost") + "/landing?api_key=secret&x=1",
         false},
        {"another scheme", secure, secure.baseUrl() + "/landing?api_key=secret&x=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.target.route("GET", "/landing", FakeReply(200));
        // Re-routing /moved on every pass points it at this case's location.
        server.route("GET", "/moved", FakeReply(307).withHeader("Location", c.location));
        const auto before = c.target.requestCount();
        HttpRequest request(server.baseUrl() + "/moved?api_key=secret");
        request.setValue("MediaBrowser Token=\"secret\"", "X-Quro-Authorization");
        request.setValue("kept", "X-Other");
        HttpResult result = runHttpTask(*trusting, request);
        ASSERT_FALSE(result.error) << errorText(result);
        // When the target is the redirecting server itself, it saw both /moved and /landing, so
        // two new requests; otherwise the target saw one.
        ASSERT_EQ(c.target.requestCount(), before + (&c.target == &server ? 2u : 1u));
        const auto landing = c.target.requests().back();
        EXPECT_EQ(landing.path, "/landing");
        EXPECT_EQ(landing.header("X-Other"), "kept");
        if (c.keepsToken) {
            EXPECT_EQ(landing.header("X-Quro-Authorization"), "MediaBrowser Token=\"secret\"");
            EXPECT_EQ(landing.query, "api_key=secret&x=1");
        } else {
            EXPECT_FALSE(landing.header("X-Quro-Authorization"));
            // The parameter survives but its value is blanked.
            EXPECT_EQ(landing.query, "api_key=&x=1");
        }
    }
}

// A 303 after a POST is followed as a GET with no body and no Content-Type.
TEST_F(HttpSessionTest, SeeOtherAfterPostContinuesAsGetWithoutBody) {
    server.route("POST", "/form", FakeReply(303).withHeader("Location", "/result"));
    server.route("GET", "/result", FakeReply(200, "done"));
    HttpRequest request(server.baseUrl() + "/form");
    request.method = "POST";
    request.body = "payload";
    request.setValue("text/plain", "Content-Type");
    HttpResult result = runHttpTask(*session, request);
    ASSERT_FALSE(result.error) << errorText(result);
    EXPECT_EQ(result.data, "done");
    auto followed = server.requests().back();
    EXPECT_EQ(followed.method, "GET");
    EXPECT_EQ(followed.body, "");
    EXPECT_FALSE(followed.header("Content-Type"));
}

TEST_F(HttpSessionTest, TimeOutCountsOnlyTimeWithoutProgress) {
    // timeoutInterval measures time without progress: 5 silent minutes exceed 300 ms and time out.
    server.route("GET", "/silent", FakeReply(200).withDelay(std::chrono::minutes(5)));
    server.route("GET", "/trickle", FakeReply(200, std::string(40, 'x')).trickling(std::chrono::milliseconds(50)).withContentType("application/octet-stream"));

    HttpRequest silent(server.baseUrl() + "/silent");
    silent.timeoutInterval = std::chrono::milliseconds(300);
    HttpResult stalled = runHttpTask(*session, silent);
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code, HttpErrorCode::timedOut);

    // Forty bytes fifty milliseconds apart take far longer than the time-out, yet never stall.
    HttpRequest trickle(server.baseUrl() + "/trickle");
    // A gap of 50 ms between bytes stays far under 1000 ms, so the transfer never counts as
    // stalled.
    trickle.timeoutInterval = std::chrono::milliseconds(1000);
    HttpResult slow = runHttpTask(*session, trickle);
    ASSERT_FALSE(slow.error) << errorText(slow);
    EXPECT_EQ(slow.data, std::string(40, 'x'));
}

// A request may cap its whole transfer: an answer that trickles on past the cap fails as timed out,
// though bytes never stop moving, and one done within it arrives whole.
TEST_F(HttpSessionTest, ARequestsLongestDurationEndsAnAnswerThatTricklesOn) {
    server.route("GET", "/trickle",
                 FakeReply(200, std::string(100000, 'x'))
                     .trickling(std::chrono::milliseconds(20))
                     .withContentType("application/octet-stream"));
    server.route("GET", "/quick", FakeReply(200, "whole"));

    HttpRequest trickle(server.baseUrl() + "/trickle");
    trickle.timeoutInterval = std::chrono::seconds(60);
    // The 60 second idle limit is never reached by 20 ms gaps, so only the 500 ms cap on the whole
    // transfer can end it.
    trickle.maximumDuration = std::chrono::milliseconds(500);
    HttpResult cut = runHttpTask(*session, trickle);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->code, HttpErrorCode::timedOut);

    HttpRequest quick(server.baseUrl() + "/quick");
    // A request naming only a total cap, and finishing within it, succeeds normally.
    quick.maximumDuration = std::chrono::milliseconds(500);
    HttpResult whole = runHttpTask(*session, quick);
    ASSERT_FALSE(whole.error) << errorText(whole);
    EXPECT_EQ(whole.data, "whole");
}

TEST_F(HttpSessionTest, SessionTimeOutAppliesWhenTheRequestNamesNone) {
    HttpSessionConfiguration configuration;
    // The request names no time-out, so this 300 ms from the configuration applies.
    configuration.timeoutIntervalForRequest = std::chrono::milliseconds(300);
    auto quick = makeSession(configuration);
    server.route("GET", "/silent", FakeReply(200).withDelay(std::chrono::minutes(5)));
    HttpResult result = runHttpTask(*quick, server.baseUrl() + "/silent");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, HttpErrorCode::timedOut);
}

// The ceiling counts the body as decoded, applies while it arrives (the server of a long body sees
// the connection closed), and a request may name its own; bodies written to files have none.
TEST_F(HttpSessionTest, AReplyBodyHeldInMemoryHasACeilingOnItsDecodedSize) {
    // kMiB is 1048576 bytes, so the ceiling is 4 MiB.
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kCeiling = 4 * kMiB;
    HttpSessionConfiguration configuration;
    configuration.maximumMemoryBodyBytes = kCeiling;
    auto bounded = makeSession(configuration);
    auto streamed = std::make_shared<testing::OversizedBody>();
    streamed->total = 64 * kCeiling;
    testing::routeOversizedBody(server, "/streamed-past", streamed);

    struct Case {
        const char* name;
        std::optional<FakeReply> reply;
        std::optional<std::uint64_t> requestCeiling;
        std::optional<std::uint64_t> bodySize;
    };
    const auto plain = [](std::uint64_t size) {
        return FakeReply(200, std::string(size, 'z')).withContentType("application/octet-stream");
    };
    // At the ceiling succeeds, so the limit is inclusive. Gzip inflating to 2 GiB fails by decoded
    // size. One byte past fails. The streamed body of 64 ceilings, 256 MiB, fails. A request
    // ceiling of 8 MiB raises the limit, and one of 1 MiB lowers it so 4 MiB fails.
    const Case cases[] = {
        {"gzip-at-the-ceiling", testing::gzipReply(testing::gzipOfZeros(kCeiling)), std::nullopt, kCeiling},
        {"gzip-inflating-to-2-gib", testing::gzipReply(testing::gzipOfZeros(std::uint64_t{2} << 30)), std::nullopt, std::nullopt},
        {"plain-at-the-ceiling", plain(kCeiling), std::nullopt, kCeiling},
        {"plain-announced-past", plain(kCeiling + 1), std::nullopt, std::nullopt},
        {"streamed-past", std::nullopt, std::nullopt, std::nullopt},
        {"request-ceiling-above", testing::gzipReply(testing::gzipOfZeros(2 * kCeiling)), 2 * kCeiling, 2 * kCeiling},
        {"request-ceiling-below", testing::gzipReply(testing::gzipOfZeros(kCeiling)), kMiB, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed case has no reply, since routeOversizedBody already routed it.
        if (c.reply)
            server.route("GET", std::string("/") + c.name, *c.reply);
        HttpRequest request(server.baseUrl() + "/" + c.name);
        // Leaving this empty keeps the session's ceiling.
        request.maximumBodyBytes = c.requestCeiling;
        HttpResult result = runHttpTask(*bounded, request);
        if (c.bodySize) {
            ASSERT_FALSE(result.error) << errorText(result);
            EXPECT_EQ(result.data.size(), *c.bodySize);
            continue;
        }
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, HttpErrorCode::dataLengthExceedsMaximum) << errorText(result);
        EXPECT_EQ(result.error->message, "The reply is too large.");
        // A refused body hands back no partial data.
        EXPECT_TRUE(result.data.empty());
    }
    // The server of the streamed body must see the connection dropped before writing half of its
    // 256 MiB, so the ceiling applies while bytes arrive.
    EXPECT_TRUE(testing::pollUntil([&] { return streamed->dropped || streamed->finished; }));
    EXPECT_FALSE(streamed->finished);
    EXPECT_LT(streamed->written, streamed->total / 2);

    testing::TestDataRoot dataRoot;
    // 8 MiB written to a file, twice the memory ceiling, must succeed.
    server.route("GET", "/to-a-file", plain(2 * kCeiling));
    std::promise<std::pair<std::uint64_t, std::optional<HttpError>>> downloaded;
    bounded
        ->downloadTask(HttpRequest(server.baseUrl() + "/to-a-file"),
                       [&](std::optional<std::filesystem::path> location, std::optional<HttpResponse>, std::optional<HttpError> error) {
                           // Measures the file inside the handler and passes its size and error
                           // out through the promise.
                           downloaded.set_value({location ? std::filesystem::file_size(*location) : 0, error});
                       })
        ->resume();
    const auto [fileSize, fileError] = downloaded.get_future().get();
    EXPECT_FALSE(fileError);
    EXPECT_EQ(fileSize, 2 * kCeiling);
}

TEST_F(HttpSessionTest, CancelReportsCancelledOnce) {
    server.route("GET", "/silent", FakeReply(200).withDelay(std::chrono::minutes(5)));
    std::atomic<int> reports{0};
    std::promise<HttpResult> reported;
    auto task = session->dataTask(HttpRequest(server.baseUrl() + "/silent"), [&](HttpResult result) {
        // Only the first report sets the promise, so a second report would be counted without a
        // second set_value.
        if (reports.fetch_add(1) == 0)
            reported.set_value(std::move(result));
    });
    task->resume();
    // The second cancel must not produce a second report.
    task->cancel();
    task->cancel();
    HttpResult result = reported.get_future().get();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, HttpErrorCode::cancelled);
    EXPECT_EQ(result.error->numericCode(), -999);
    // Running an empty block synchronously on the delegate queue drains it, so any stray second
    // report has run before the count is read.
    session->delegateQueue().sync([] {});
    EXPECT_EQ(reports.load(), 1);
    // A cancelled task ends in the completed state.
    EXPECT_EQ(task->state(), HttpTask::State::completed);
}

TEST_F(HttpSessionTest, InvalidatedSessionCancelsRunningAndLaterTasks) {
    server.route("GET", "/silent", FakeReply(200).withDelay(std::chrono::minutes(5)));
    std::promise<HttpResult> running;
    auto task = session->dataTask(HttpRequest(server.baseUrl() + "/silent"),
                                  [&](HttpResult result) { running.set_value(std::move(result)); });
    task->resume();
    // Invalidating cancels the running task, and any task made afterwards also reports cancelled.
    session->invalidateAndCancel();
    HttpResult first = running.get_future().get();
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->code, HttpErrorCode::cancelled);

    HttpResult later = runHttpTask(*session, server.baseUrl() + "/silent");
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->code, HttpErrorCode::cancelled);
}

// endAll reaches every session: tasks have ended before it returns, and afterwards new tasks of
// any session report cancelled.
TEST_F(HttpSessionTest, EndingAllSessionsWaitsForTheirTransfersToEndAndTheyTakeNoMore) {
    server.route("GET", "/silent", FakeReply(200).withDelay(std::chrono::minutes(5)));
    const auto other = makeSession();
    std::vector<std::shared_ptr<HttpTask>> tasks;
    std::vector<std::promise<HttpResult>> reported(2);
    const std::shared_ptr<HttpSession> owners[] = {session, other};
    for (std::size_t index = 0; index < 2; ++index) {
        tasks.push_back(owners[index]->dataTask(HttpRequest(server.baseUrl() + "/silent"),
                                                [&reported, index](HttpResult result) {
                                                    reported[index].set_value(std::move(result));
                                                }));
        tasks.back()->resume();
    }
    // Waits until both transfers are in flight on the server, so endAll ends live transfers.
    ASSERT_TRUE(testing::pollUntil([&] { return server.requestCount() == 2; })) << "both transfers reach the server";

    HttpSession::endAll();
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(tasks[index]->state(), HttpTask::State::completed) << "ended before endAll returned";
        const HttpResult result = reported[index].get_future().get();
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, HttpErrorCode::cancelled);
    }
    for (const auto& owner : owners) {
        const HttpResult later = runHttpTask(*owner, server.baseUrl() + "/silent");
        ASSERT_TRUE(later.error);
        EXPECT_EQ(later.error->code, HttpErrorCode::cancelled);
    }
    // Still two: no task made after endAll reached the server.
    EXPECT_EQ(server.requestCount(), 2u);
}

// A name that no server here knows, asked of a name server that never answers.
constexpr const char* kUnresolvable = "http://media.quro.test/Items";

struct UnresolvedEnd {
    const char* name;
    /// Ends the resolving `task` of `session`; answers once it has returned.
    std::function<void(HttpSession& session, HttpTask& task)> end;
};

// For each way of ending, a task stuck in a name lookup must report cancelled while the name
// server is still silent. The case is skipped when the silent name server cannot run.
TEST(HttpSessionNameResolution, EndingOrCancellingATaskNeverWaitsForItsNameToResolve) {
    const UnresolvedEnd cases[] = {
        {"cancel", [](HttpSession&, HttpTask& task) { task.cancel(); }},
        {"invalidateAndCancel", [](HttpSession& session, HttpTask&) { session.invalidateAndCancel(); }},
        {"endAll", [](HttpSession&, HttpTask&) { HttpSession::endAll(); }},
    };
    for (const auto& endCase : cases) {
        SCOPED_TRACE(endCase.name);
        testing::SilentNameServer nameServer;
        if (!nameServer.running())
            GTEST_SKIP() << nameServer.why();
        // Made after the name server, so that its threads resolve through it.
        const auto session = HttpSession::make({});
        // The promise is shared with the handler, so it outlives this pass even if the task
        // reports late.
        auto reported = std::make_shared<std::promise<HttpResult>>();
        auto task = session->dataTask(HttpRequest(kUnresolvable),
                                      [reported](HttpResult result) { reported->set_value(std::move(result)); });
        task->resume();
        ASSERT_TRUE(nameServer.waitForQuestion()) << "the name is being resolved";

        auto ended = std::async(std::launch::async, [&] { endCase.end(*session, *task); });
        auto result = reported->get_future();
        // Both the ending call and the task's report must be ready within 30 seconds each, before
        // any answer is released.
        const bool endedFirst = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                                result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Only now may the name resolve (to nothing): the ending must not have waited for it.
        nameServer.answerAll();
        // get() rethrows anything the ending call threw.
        ended.get();
        EXPECT_TRUE(endedFirst) << "ending waited for the name server";
        // Allows 60 seconds for the report after answers are released, then moves to the next case
        // rather than block.
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the task never reported";
            continue;
        }
        const HttpResult outcome = result.get();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, HttpErrorCode::cancelled);
    }
}

// A cancelled task still resolving must not hold up the session: /ping must be answered within 30
// seconds while the lookup still hangs.
TEST(HttpSessionNameResolution, ASessionGoesOnWithItsOtherTasksWhileACancelledOneStillResolves) {
    testing::SilentNameServer nameServer;
    if (!nameServer.running())
        GTEST_SKIP() << nameServer.why();
    FakeQuroServer server;
    server.route("GET", "/ping", FakeReply(200, "pong"));
    const auto session = HttpSession::make({});
    std::promise<HttpResult> cancelled;
    auto resolving = session->dataTask(HttpRequest(kUnresolvable),
                                       [&](HttpResult result) { cancelled.set_value(std::move(result)); });
    resolving->resume();
    ASSERT_TRUE(nameServer.waitForQuestion()) << "the name is being resolved";
    resolving->cancel();

    auto answered = std::async(std::launch::async, [&] { return runHttpTask(*session, server.baseUrl() + "/ping"); });
    const bool answeredFirst = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    nameServer.answerAll();
    EXPECT_TRUE(answeredFirst) << "the session's thread waited for the name server";
    const HttpResult other = answered.get();
    EXPECT_FALSE(other.error) << errorText(other);
    EXPECT_EQ(other.data, "pong");
    // Once the lookup is freed, the cancelled task reports cancelled.
    EXPECT_EQ(cancelled.get_future().get().error->code, HttpErrorCode::cancelled);
}

} // namespace
} // namespace quro::platform
