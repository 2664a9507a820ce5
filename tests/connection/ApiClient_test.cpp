/*
 * Tests ApiClient's URL building, authorization header, accessors, and its getResponse, post and
 * send calls against a local FakeQuroServer. Each test gets a fresh client built from
 * makeServerInfo and makeDeviceInfo, and a ScopedLogCapture whose lines tagged "ApiClient" are
 * checked as part of the expected behaviour. Network tests route one path on the fake server, make
 * the call, then wait for the completion. Most of them wait by blocking on a std::promise. The
 * main-thread decode test waits by pumping the main queue.
 */
#include "connection/ApiClient.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quro {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;
using Values = std::map<std::string, int>;

ServerInfo makeServerInfo() {
    ServerInfo info;
    info.Id = "server-1";
    info.Name = "Living Room";
    info.AccessToken = "token-1";
    info.UserId = "user-1";
    return info;
}

// The device name holds U+2019, a curly apostrophe. The "full" header case expects it as %E2%80%99
// and the space as %20.
DeviceInfo makeDeviceInfo() { return DeviceInfo("device-1", "Home\u2019s iPad", "1.2.3", "Quro"); }

class ApiClientTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so log capture is in place before the client is
    // constructed and outlives it.
    platform::ScopedLogCapture logs;
    ApiClient client{makeServerInfo(), makeDeviceInfo()};
};

TEST_F(ApiClientTest, BuildUrlFollowsTheBaseAndPathRules) {
    struct Case {
        std::string base;
        std::string path;
        ApiClient::Query query;
        std::optional<std::string> url;
    };
    // The expected URLs set out these rules. A base with no path, or only "/", gains "/quro". A
    // base that already has a path keeps it, whatever its spelling or case. A base ending in "//"
    // still gains "/quro", giving "quro//quro/Items?". A query inside the path is replaced by the
    // given one. "?" is written even with no query. Values are percent-encoded, including & =
    // space + and #. Keys come out in key order, so Limit comes before Name. An unparseable host
    // or an empty base gives nullopt.
    const std::vector<Case> cases = {
        {"http://10.0.0.2:8096/", "Users/1/Views", {}, "http://10.0.0.2:8096/quro/Users/1/Views?"},
        {"http://h:8096/quro", "Items", {}, "http://h:8096/quro/Items?"},
        {"http://h:8096/CorVandel", "/Items", {}, "http://h:8096/CorVandel/Items?"},
        {"http://h:8096/Quro", "Items", {}, "http://h:8096/Quro/Items?"},
        {"http://h:8096/quro//", "Items", {}, "http://h:8096/quro//quro/Items?"},
        {"http://h:8096", "/Items", {}, "http://h:8096/quro/Items?"},
        {"http://h:8096", "", {}, "http://h:8096/quro/?"},
        {"http://h:8096", "Items?Fields=Old", {{"Fields", "New"}}, "http://h:8096/quro/Items?Fields=New"},
        {"http://h:8096", "Items", {{"api_key", "a&b=c d+e#f"}}, "http://h:8096/quro/Items?api_key=a%26b%3Dc%20d%2Be%23f"},
        {"http://h:8096", "Items", {{"Name", "Caf\u00e9"}, {"Limit", "5"}}, "http://h:8096/quro/Items?Limit=5&Name=Caf%C3%A9"},
        {"http://bad host:8096", "Items", {}, std::nullopt},
        {"", "Items", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        EXPECT_EQ(client.buildUrl(c.base, c.path, c.query), c.url);
    }
    // None of the rows, including the two that fail, writes an ApiClient log line.
    EXPECT_TRUE(logs.sink().messages("ApiClient").empty());
}

TEST_F(ApiClientTest, AuthorizationHeaderHasFiveCleanedParts) {
    struct Case {
        const char* name;
        DeviceInfo device;
        std::optional<std::string> token;
        std::string expected;
    };
    // The parts always come in this order: Device, DeviceId, Version, Client, Token. Missing parts
    // stay empty. Straight and curly quotes are removed from every part, so the id "a\"b’c'd“e”‘"
    // becomes "abcde" and "1'0" becomes "10". Space and non-ASCII text in the name are
    // percent-encoded, but the row "reserved-in-name" expects "," "=" and "&" to pass through
    // unchanged.
    const std::vector<Case> cases = {
        {"full", makeDeviceInfo(), "tok",
         "Corvandel Device=Home%E2%80%99s%20iPad,DeviceId=device-1,Version=1.2.3,Client=Quro,Token=tok"},
        {"bare", DeviceInfo("device-1", "Quro"), std::nullopt, "Corvandel Device=,DeviceId=device-1,Version=,Client=Quro,Token="},
        {"quotes", DeviceInfo("a\"b\u2019c'd\u201Ce\u201D\u2018", std::string("n"), std::string("1'0"), "Q\"uro"), "t\"o'k",
         "Corvandel Device=n,DeviceId=abcde,Version=10,Client=Quro,Token=tok"},
        {"reserved-in-name", DeviceInfo("d", std::string("a,b=c&d"), std::nullopt, "Quro"), "",
         "Corvandel Device=a,b=c&d,DeviceId=d,Version=,Client=Quro,Token="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpRequest request("http://h/quro/Items");
        request.setValue("stale", "X-Quro-Authorization");
        // addAuthorizationHeader is static and hands back the authorized request. The test
        // inspects the returned copy.
        auto authorized = ApiClient::addAuthorizationHeader(request, c.device, c.token);
        EXPECT_EQ(authorized.valueForHTTPHeaderField("X-Quro-Authorization"), c.expected);
        EXPECT_EQ(authorized.headers.fields().size(), 1u);
    }
}

// Three accessor rules are checked here. An empty token reads back as nullopt. updateServerInfo
// takes the new name but keeps the current token, ignoring info.AccessToken. A set server address
// is removed by clearServerAddress.
TEST_F(ApiClientTest, AccessorsKeepTheirOwnRules) {
    EXPECT_EQ(client.accessToken(), "token-1");
    client.setAccessToken("");
    EXPECT_EQ(client.accessToken(), std::nullopt);
    client.setAccessToken("token-2");
    auto info = makeServerInfo();
    info.Name = "Den";
    info.AccessToken = "ignored";
    client.updateServerInfo(info);
    EXPECT_EQ(client.serverName(), "Den");
    EXPECT_EQ(client.accessToken(), "token-2");
    client.clearAccessToken();
    EXPECT_EQ(client.accessToken(), std::nullopt);

    EXPECT_EQ(client.serverId(), "server-1");
    EXPECT_EQ(client.userId(), "user-1");
    EXPECT_EQ(client.deviceId(), "device-1");
    EXPECT_EQ(client.dateLastAccessed(), ApiClient::distantPast);
    EXPECT_EQ(client.serverAddress(), std::nullopt);
    client.setServerAddress("http://h:8096");
    client.clearServerAddress();
    EXPECT_EQ(client.serverAddress(), std::nullopt);
}

struct Outcome {
    std::optional<Values> value;
    std::optional<std::string> error;
};

// Runs getResponse with default decoding options and blocks until the completion fires. The error
// is reduced to its description. The completion must run exactly once, since a second set_value on
// the promise throws.
Outcome getValues(ApiClient& client, const std::string& url, std::shared_ptr<platform::SerialQueue> queue = nullptr) {
    std::promise<Outcome> done;
    client.getResponse<Values>(platform::HttpRequest(url), {}, std::move(queue),
                               [&](std::optional<Values> value, std::optional<MessageError> error) {
                                   done.set_value({std::move(value), error ? std::optional(error->errorDescription()) : std::nullopt});
                               });
    return done.get_future().get();
}

TEST_F(ApiClientTest, GetResponseDecodesOnlySuccessfulReplies) {
    FakeQuroServer server;
    struct Case {
        std::string name;
        FakeReply reply;
        std::optional<Values> value;
        std::string errorStart; // empty when a value is expected
        std::string logStart;
    };
    const std::string base = server.baseUrl();
    // Only a 2xx reply with a decodable body yields a value. For the empty 200 and the 204,
    // errorStart is empty, so only the presence of an error is checked; the log shows "(0 bytes)".
    // A 300 or 500 reply gives "Invalid response N". A dropped connection surfaces the transport's
    // own message.
    const std::vector<Case> cases = {
        {"ok", FakeReply(200, R"({"a":1})"), Values{{"a", 1}}, "", "Getting response from"},
        {"empty", FakeReply(200), std::nullopt, "", "Error deserializing json (0 bytes)\n\nError: dataCorrupted"},
        {"no-content", FakeReply(204), std::nullopt, "", "Error deserializing json (0 bytes)\n\nError: dataCorrupted"},
        {"invalid-json", FakeReply(200, "{not json"), std::nullopt, "",
         "Error deserializing json (9 bytes)\n\nError: dataCorrupted: the given data was not valid JSON"},
        {"choices", FakeReply(300, R"({"a":1})"), std::nullopt,
         "Error fetching content for " + base + "/choices: Invalid response 300", "Error fetching content for"},
        {"failure", FakeReply(500), std::nullopt, "Error fetching content for " + base + "/failure: Invalid response 500",
         "Error fetching content for"},
        {"dropped", FakeReply(200, "{}").dropping(), std::nullopt, "The network connection was lost.",
         "Error fetching content for " + base + "/dropped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/" + c.name, c.reply);
        logs.sink().clear();
        Outcome outcome = getValues(client, base + "/" + c.name);
        EXPECT_EQ(outcome.value, c.value);
        if (c.value) {
            EXPECT_FALSE(outcome.error);
        } else {
            ASSERT_TRUE(outcome.error);
            if (!c.errorStart.empty()) {
                EXPECT_EQ(*outcome.error, c.errorStart);
            }
            // "Invalid response" must appear exactly when the expected error mentions it. Decode
            // failures and dropped connections must not be reported as HTTP status errors.
            EXPECT_EQ(outcome.error->find("Invalid response") == std::string::npos, c.errorStart.find("Invalid") == std::string::npos);
        }
        auto lines = logs.sink().messages("ApiClient");
        ASSERT_FALSE(lines.empty());
        // Every call logs its URL first and its outcome last. rfind(prefix, 0) == 0 is a
        // starts-with test.
        EXPECT_EQ(lines.front(), "Getting response from " + base + "/" + c.name);
        EXPECT_EQ(lines.back().rfind(c.logStart, 0), 0u) << lines.back();
    }
    // The first recorded request belongs to the "ok" row. It carried the fixture's device fields
    // and token-1.
    auto sent = server.requests().front().header("X-Quro-Authorization");
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->find(",DeviceId=device-1,Version=1.2.3,Client=Quro,Token=token-1"), std::string::npos) << *sent;
}

// Each body is large, up to 1 MiB of 'x'. The log line must hold only the byte count and the
// decode error with its key path, never the body text. The "deep" body has 25000 levels, which the
// decoder rejects against a 256-level limit.
TEST_F(ApiClientTest, AReplyThatFailsToDecodeIsLoggedByItsLengthAndKeyPathOnly) {
    FakeQuroServer server;
    const std::string secret(1 << 20, 'x');
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong-kind", R"({"a":1,"b":")" + secret + R"("})", "typeMismatch: expected an integer, found a string at b"},
        {"open-token", R"({"AccessToken":")" + secret, "dataCorrupted: the given data was not valid JSON"},
        {"deep", std::string(25000, '[') + std::string(25000, ']'),
         "dataCorrupted: the given data nests deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/" + c.name, FakeReply(200, c.body));
        logs.sink().clear();
        Outcome outcome = getValues(client, server.baseUrl() + "/" + c.name);
        EXPECT_FALSE(outcome.value);
        EXPECT_EQ(outcome.error, c.error);
        // The expected text is built from the body size. For "deep" that is 50000 bytes, giving
        // "Error deserializing json (50000 bytes)\n\nError: dataCorrupted: ...".
        EXPECT_EQ(logs.sink().messages("ApiClient").back(),
                  "Error deserializing json (" + std::to_string(c.body.size()) + " bytes)\n\nError: " + c.error);
    }
}

// isCurrent is read inside the completion, so the test passes only if the completion runs on the
// queue the caller handed in.
TEST_F(ApiClientTest, GetResponseDeliversOnTheGivenQueue) {
    FakeQuroServer server;
    server.route("GET", "/ok", FakeReply(200, R"({"a":2})"));
    auto queue = std::make_shared<platform::SerialQueue>("caller");
    std::promise<bool> onQueue;
    client.getResponse<Values>(platform::HttpRequest(server.baseUrl() + "/ok"), {}, queue,
                               [&](std::optional<Values> value, std::optional<MessageError>) {
                                   onQueue.set_value(value && queue->isCurrent());
                               });
    EXPECT_TRUE(onQueue.get_future().get());
}

/// A reply type that notes on which thread it was decoded.
struct ThreadProbe {
    bool decodedOnMainThread = false;
    // The payload is ignored. Only the thread the decode ran on is recorded.
    static ThreadProbe decode(const json::Decoder&) { return {platform::MainQueue::isMainThread()}; }
};

// Its overrides do nothing. Only the context's presence in userInfo matters to the test.
class UnusedContext : public ManagedObjectContext {
public:
    void insert(const std::shared_ptr<BaseItemDto>&) override {}
    void decodingFailed(const std::shared_ptr<BaseItemDto>&) override {}
};

TEST_F(ApiClientTest, DecoderCarryingTheStoreContextDecodesOnTheMainQueue) {
    // Decoding with a context runs on the main queue, and this thread is the main thread. The test
    // therefore pumps that queue with runUntil instead of blocking on a future, which would stall
    // the decode.
    ASSERT_TRUE(platform::MainQueue::isMainThread());
    FakeQuroServer server;
    server.route("GET", "/item", FakeReply(200, "{}"));
    for (bool withContext : {false, true}) {
        SCOPED_TRACE(withContext ? "with a store context" : "without");
        json::DecodingOptions decoder;
        if (withContext)
            decoder.userInfo[CodingUserInfoKey::managedObjectContext] =
                std::shared_ptr<ManagedObjectContext>(std::make_shared<UnusedContext>());
        std::atomic<bool> done{false};
        std::optional<ThreadProbe> probe;
        client.getResponse<ThreadProbe>(platform::HttpRequest(server.baseUrl() + "/item"), decoder, nullptr,
                                        [&](std::optional<ThreadProbe> value, std::optional<MessageError>) {
                                            probe = value;
                                            done = true;
                                        });
        // The 30-second limit turns a hang into a failed assertion.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return done.load(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(probe);
        // Decoding moves to the main thread only when a store context sits in the decoder options.
        EXPECT_EQ(probe->decodedOnMainThread, withContext);
    }
}

// A token holding CR LF makes the call fail with an error and no value. The server records zero
// requests, so the request is refused before it is sent.
TEST_F(ApiClientTest, TokenWithLineBreakNeverLeaves) {
    FakeQuroServer server;
    server.route("GET", "/ok", FakeReply(200, "{}"));
    client.setAccessToken("tok\r\nX-Injected: 1");
    Outcome outcome = getValues(client, server.baseUrl() + "/ok");
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(server.requestCount(), 0u);
}

// On success, post and send return the reply body if it is UTF-8 text. Otherwise they return the
// status code as text, e.g. "204", or "200" for bytes 0xFF 0xFE. Failures return nullopt and log
// an "Error posting content to" line. Successes log only the opening "Getting response from" line.
TEST_F(ApiClientTest, PostAndSendHandBackReplyText) {
    FakeQuroServer server;
    struct Case {
        std::string name;
        FakeReply reply;
        std::optional<std::string> text;
        std::optional<std::string> logLine;
    };
    const std::string base = server.baseUrl();
    const std::vector<Case> cases = {
        {"created", FakeReply(201, "OK").withContentType("text/plain"), "OK", std::nullopt},
        {"no-content", FakeReply(204), "204", std::nullopt},
        {"not-utf8", FakeReply(200, "\xff\xfe"), "200", std::nullopt},
        {"failure", FakeReply(500, "oops"), std::nullopt, "Error posting content to " + base + "/failure: Invalid response"},
        {"dropped", FakeReply(200, "x").dropping(), std::nullopt, "Error posting content to " + base + "/dropped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("POST", "/" + c.name, c.reply);
        for (bool viaSend : {false, true}) {
            SCOPED_TRACE(viaSend ? "send" : "post");
            logs.sink().clear();
            std::promise<std::optional<std::string>> done;
            auto completion = [&](std::optional<std::string> text) { done.set_value(std::move(text)); };
            if (viaSend) {
                platform::HttpRequest request(base + "/" + c.name);
                request.method = "POST";
                client.send(request, completion);
            } else {
                client.post(base + "/" + c.name, R"({"x":1})", completion);
            }
            EXPECT_EQ(done.get_future().get(), c.text);
            auto lines = logs.sink().messages("ApiClient");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "Getting response from " + base + "/" + c.name);
            if (c.logLine) {
                EXPECT_EQ(lines.back().rfind(*c.logLine, 0), 0u) << lines.back();
            } else {
                EXPECT_EQ(lines.size(), 1u);
            }
        }
    }
    // The first recorded request is the post call for "created". post sends its text as a JSON
    // body with an application/json content type and adds the authorization header.
    auto posted = server.requests().front();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.body, R"({"x":1})");
    EXPECT_EQ(posted.header("Content-Type"), "application/json");
    EXPECT_TRUE(posted.header("X-Quro-Authorization"));
}

} // namespace
} // namespace quro
