/*
 * Tests how ServerDiscovery is started by a "serverDiscovery" message passed to
 * WebViewScriptMessageHandler, how it opens a UDP socket and sends one request, collects JSON
 * replies, and then reports them to the page as a call to ServerDiscovery.<callback>(list). One
 * fixture uses real sockets on loopback against FakeServers. The other hands the discovery
 * FakeUdpSocket objects and plays the socket delegate's callbacks directly. In both, a
 * ManualScheduler drives the report timer and a log capture checks the lines the discovery writes.
 * A last fixture checks that a "nativeCredentials" message stores and applies credentials text
 * through a ConnectionManager.
 */
#include "webhost/ServerDiscovery.h"
#include "webhost/WebViewScriptMessageHandler.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "platform/UdpSocket.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakeDiscoveredServers.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using platform::UdpAddress;
using platform::UdpSocket;
using platform::UdpSocketDelegate;
using testing::FakeServers;
using testing::RecordingPage;

// Page address attached to every posted message in these tests.
constexpr const char* kPageURL = "http://localhost:12344/index.html";

// The handler picks the discovery by this exact message name;
// OnlyAPlainIdentifierIsTakenAsTheCallback shows that "serverdiscovery" in lower case starts
// nothing.
ScriptMessage discoveryMessage(json::Value body) { return {"serverDiscovery", std::move(body), kPageURL}; }

/// Runs `script` in a fresh JavaScript context whose ServerDiscovery.<callback> keeps what it is
/// called with; answers that as JSON, or none when it was not called.
std::optional<json::Value> listThePageReceived(const std::string& script, const std::string& callback) {
    // A fresh context on each call keeps one script's `got` from leaking into the next check.
    JSCContext* context = jsc_context_new();
    // Only the named callback is defined, so a script that calls any other name throws a
    // TypeError, which the exception check below reports.
    const std::string page =
        "var got = null; var ServerDiscovery = {" + callback + ": function (list) { got = JSON.stringify(list); }};";
    // Only the side effect of running the script matters, so each result is released at once.
    g_object_unref(jsc_context_evaluate(context, page.c_str(), -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    // A script that does not parse, or that calls a callback the stub lacks, leaves an exception
    // here.
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
    JSCValue* got = jsc_context_evaluate(context, "got", -1);
    std::optional<json::Value> list;
    // `got` is still null when the callback never ran, so the function answers nullopt; when it
    // ran, JSON.stringify made it a string.
    if (jsc_value_is_string(got)) {
        gchar* text = jsc_value_to_string(got);
        list = json::Value::parse(text);
        g_free(text);
    }
    g_object_unref(got);
    g_object_unref(context);
    return list;
}

/// A discovery on real sockets against fake servers on loopback, with a manual clock.
class ServerDiscoveryOnLoopback : public ::testing::Test {
protected:
    void discoverAgainst(FakeServers& servers, json::Value body) {
        discovery = std::make_shared<ServerDiscovery>(
            page, ServerDiscoveryOptions{.host = "127.0.0.1", .port = servers.port(), .scheduler = &scheduler, .makeSocket = {}});
        handler = std::make_unique<WebViewScriptMessageHandler>(discovery, []() -> ConnectionManager& {
            ADD_FAILURE() << "no credentials expected";
            return ConnectionManager::sharedInstance();
        });
        // Posting the message starts the discovery inside this call.
        handler->userContentController(discoveryMessage(std::move(body)));
    }

    /// Runs the loop until the request is out (its report timer set) and `replies` came in.
    void awaitRequestAndReplies(std::size_t replies) {
        // Exactly one pending task means the report timer is set, which happens only once the send
        // is reported done. Counting "Received UDP message" lines waits for the replies as well.
        ASSERT_TRUE(MainQueue::runUntil([&] {
            const auto lines = receivedLines();
            return scheduler.pendingCount() == 1 &&
                   static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Received UDP message")) == replies;
        }));
    }

    // Only lines logged under the "ServerDiscovery" category.
    std::vector<std::string> receivedLines() { return logs.sink().messages("ServerDiscovery"); }

    platform::ScopedLogCapture logs;
    platform::ManualScheduler scheduler;
    RecordingPage page;
    std::shared_ptr<ServerDiscovery> discovery;
    std::unique_ptr<WebViewScriptMessageHandler> handler;
};

// The list keeps the order in which the replies arrived, here attic before living, and keeps extra
// fields such as a null EndpointAddress. A 1500 ms time-out reports after the 1000 whole
// milliseconds.
TEST_F(ServerDiscoveryOnLoopback, TwoServersReachThePageInArrivalOrderAfterTheTimeOut) {
    const json::Value living = {{"Address", "http://192.168.1.20:8096"}, {"Id", "a1"}, {"Name", "Living room"},
                                {"EndpointAddress", nullptr}};
    const json::Value attic = {{"Address", "https://attic.lan"}, {"Id", "b2"}, {"Name", "Attic"}};
    FakeServers servers({attic.dump(), living.dump()});
    discoverAgainst(servers, {{"callback", "onServers"}, {"timeoutMs", 1500}});
    awaitRequestAndReplies(2);

    ASSERT_EQ(servers.requests.size(), 1u);
    EXPECT_EQ(servers.requests.front(), "who is QuroServer?");
    // The request is exactly the 18 characters of the phrase, with no terminator or padding.
    EXPECT_EQ(servers.requests.front().size(), 18u);

    // Nothing is reported at 999 ms; the last millisecond fires the timer.
    scheduler.advance(999ms);
    EXPECT_TRUE(page.scripts().empty());
    scheduler.advance(1ms);
    ASSERT_EQ(page.scripts().size(), 1u);
    EXPECT_EQ(listThePageReceived(page.scripts().front(), "onServers"), json::Value::array({attic, living}));
    // The closing log line gives the count sent to the page.
    EXPECT_EQ(receivedLines().back(), "Found 2 servers");
}

// With no timeoutMs in the body the report comes after 1000 ms, and with no replies the callback
// gets an empty array.
TEST_F(ServerDiscoveryOnLoopback, NoReplyGivesAnEmptyListAfterTheDefaultTimeOut) {
    FakeServers servers({});
    discoverAgainst(servers, {{"callback", "onServers"}});
    awaitRequestAndReplies(0);

    EXPECT_EQ(servers.requests, std::vector<std::string>{"who is QuroServer?"});
    scheduler.advance(999ms);
    EXPECT_TRUE(page.scripts().empty());
    scheduler.advance(1ms);
    EXPECT_EQ(page.scripts(), std::vector<std::string>{"ServerDiscovery.onServers([]);"});
    EXPECT_EQ(listThePageReceived(page.scripts().front(), "onServers"), json::Value::array());
}

// A reply is kept only when it parses as a JSON object with Address, Id and Name keys, whatever
// their value types: the case with null, 0 and false is accepted. Arrays, bare strings and an
// object missing Name are only "Invalid". Bytes that are not UTF-8, a number that overflows and
// nesting past 256 levels are parse errors first. 255 brackets inside the object make 256 levels,
// which still passes.
TEST_F(ServerDiscoveryOnLoopback, InvalidRepliesAreLoggedAndSkipped) {
    struct Case {
        std::string reply;
        bool accepted;
        // Expected lines, matched as prefixes, that follow this reply's "Received UDP message".
        std::vector<std::string> logPrefixes; // after "Received UDP message"
    };
    // The "</script>" and U+2028 case also checks that the emitted script still evaluates, through
    // listThePageReceived, to the same value.
    const std::vector<Case> cases = {
        {R"([{"Address":"a","Id":"1","Name":"n"}])", false, {"Invalid response from server"}},
        {R"({"Address":"a","Id":"1"})", false, {"Invalid response from server"}},
        {"not json", false, {"Error parsing data from server: ", "Invalid response from server"}},
        {"", false, {"Error parsing data from server: ", "Invalid response from server"}},
        {"{\"Address\":\"a\",\"Id\":\"1\",\"Name\":\"\xff\"}", false,
         {"Error parsing data from server: ", "Invalid response from server"}},
        {R"({"Address":"a","Id":1e999,"Name":"n"})", false,
         {"Error parsing data from server: ", "Invalid response from server"}},
        {R"("fragment")", false, {"Invalid response from server"}},
        {R"({"Address":null,"Id":0,"Name":false})", true, {}},
        {R"({"Address":"http://x","Id":"2","Name":"</script>\u2028"})", true, {}},
        {std::string(1500, '[') + std::string(1500, ']'), false,
         {"Error parsing data from server: dataCorrupted: the given data nests deeper than 256 levels",
          "Invalid response from server"}},
        {R"({"Address":"a","Id":"3","Name":"n","X":)" + std::string(1500, '[') + std::string(1500, ']') + "}", false,
         {"Error parsing data from server: dataCorrupted", "Invalid response from server"}},
        {R"({"Address":"a","Id":"4","Name":"n","X":)" + std::string(255, '[') + std::string(255, ']') + "}", true, {}},
    };
    std::vector<std::string> replies;
    json::Value accepted = json::Value::array();
    // The expected log is the send line and then, for each reply, its received line followed by
    // its own error lines.
    std::vector<std::string> expectedPrefixes = {"Request packet sent to 127.0.0.1"};
    for (const auto& c : cases) {
        replies.push_back(c.reply);
        if (c.accepted)
            accepted.push_back(json::Value::parse(c.reply));
        expectedPrefixes.push_back("Received UDP message");
        expectedPrefixes.insert(expectedPrefixes.end(), c.logPrefixes.begin(), c.logPrefixes.end());
    }
    FakeServers servers(replies);
    // timeoutMs 0 gives a report delay of 0, so advance(0ms) below fires the report.
    discoverAgainst(servers, {{"callback", "onServers"}, {"timeoutMs", 0}});
    awaitRequestAndReplies(cases.size());

    const auto lines = receivedLines();
    ASSERT_EQ(lines.size(), expectedPrefixes.size());
    // Lines are compared by prefix through rfind(prefix, 0) == 0, because parse errors carry
    // parser detail after the fixed text.
    for (std::size_t index = 0; index < lines.size(); ++index)
        EXPECT_EQ(lines[index].rfind(expectedPrefixes[index], 0), 0u) << lines[index];

    scheduler.advance(0ms);
    ASSERT_EQ(page.scripts().size(), 1u);
    EXPECT_EQ(listThePageReceived(page.scripts().front(), "onServers"), accepted);
}

/// A reply of server `id` padded to `bytes` bytes.
std::string serverReply(const std::string& id, std::size_t bytes = 0) {
    // Pads Name with 'n' so the whole reply is `bytes` long. serverReply("s2") is 54 bytes, so
    // serverReply("s2", 60) adds 6 'n's. A size at or below the unpadded length adds nothing.
    std::string reply = R"({"Address":"http://10.1.1.1:8096","Id":")" + id + R"(","Name":")";
    const std::string end = "\"}";
    if (bytes > reply.size() + end.size())
        reply += std::string(bytes - reply.size() - end.size(), 'n');
    return reply + end;
}

// Ids in list order, for comparing reports without the other fields.
json::Value idsIn(const json::Value& list) {
    json::Value ids = json::Value::array();
    for (const auto& server : list)
        ids.push_back(server["Id"]);
    return ids;
}

TEST_F(ServerDiscoveryOnLoopback, KeepsTheFirstReplyOfEachSenderUpToSixteenAndDropsLongOnes) {
    // 127.0.0.2 twice, an over-long reply from 127.0.0.3 before its real one, then 16 senders
    // more: two past the sixteen kept.
    std::vector<std::string> replies = {serverReply("s2"), serverReply("again"),
                                        serverReply("long", ServerDiscovery::kMaxReplyBytes + 1),
                                        serverReply("s3", ServerDiscovery::kMaxReplyBytes)};
    std::vector<std::string> senders = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"};
    json::Value kept = json::Value::array({"s2", "s3"});
    // Hosts 4 to 19 are sixteen more senders; with s2 and s3 already kept, s4 to s17 fill the
    // sixteen and s18 and s19 are dropped.
    for (int host = 4; host < 20; ++host) {
        const auto id = "s" + std::to_string(host);
        replies.push_back(serverReply(id));
        senders.push_back("127.0.0." + std::to_string(host));
        if (kept.size() < ServerDiscovery::kMaxReplies)
            kept.push_back(id);
    }
    FakeServers servers(replies, senders);
    discoverAgainst(servers, {{"callback", "onServers"}, {"timeoutMs", 1000}});
    // Dropped replies never log "Received UDP message", so this wait cannot see the last two; the
    // loop below drains them before the report.
    awaitRequestAndReplies(ServerDiscovery::kMaxReplies);
    // The replies dropped after the last kept one are in the loop's hands by now: loopback
    // delivers as it sends.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);

    scheduler.advance(1000ms);
    ASSERT_EQ(page.scripts().size(), 1u);
    const auto list = listThePageReceived(page.scripts().front(), "onServers");
    ASSERT_TRUE(list);
    EXPECT_EQ(idsIn(*list), kept);
    const auto lines = receivedLines();
    ASSERT_GE(lines.size(), 2u);
    // The four ignored are "again", "long", s18 and s19, logged just before the closing count.
    EXPECT_EQ(lines[lines.size() - 2], "Ignored 4 replies (a sender heard before, too many or too long)");
    EXPECT_EQ(lines.back(), "Found 16 servers");
}

// A socket that only records what the discovery asks of it; the test plays its reports.
class FakeUdpSocket : public UdpSocket {
public:
    // Arguments of one send call, kept for the test to inspect.
    struct Send {
        std::string data;
        std::string host;
        std::uint16_t port;
        double timeout;
        long tag;
    };
    // Shared with the test so that what a socket was asked to do stays readable after the
    // discovery drops that socket.
    struct Record {
        std::optional<MessageError> broadcastError;
        std::optional<MessageError> receiveError;
        std::vector<Send> sends;
        bool receiving = false;
        bool closed = false;
    };

    explicit FakeUdpSocket(std::shared_ptr<Record> record)
        : record_(std::move(record)) {}

    // Returns the error the test placed in the record, which lets a case fail the broadcast
    // set-up.
    std::optional<MessageError> enableBroadcast() override { return record_->broadcastError; }
    std::optional<MessageError> bind(const std::string&, std::uint16_t) override { return std::nullopt; }
    // Receiving counts as started only when no error was planted.
    std::optional<MessageError> beginReceiving() override {
        record_->receiving = !record_->receiveError;
        return record_->receiveError;
    }
    void send(std::string data, const std::string& host, std::uint16_t port, double timeout, long tag) override {
        record_->sends.push_back({std::move(data), host, port, timeout, tag});
    }
    std::optional<UdpAddress> localAddress() const override { return std::nullopt; }
    void close() override { record_->closed = true; }

private:
    std::shared_ptr<Record> record_;
};

// A valid reply used wherever a single found server is needed.
const std::string kServer = R"({"Address":"http://10.0.0.2:8096","Id":"s1","Name":"Den"})";

/// A discovery on fake sockets with the default destination and a manual clock.
class ServerDiscoveryOnFakeSockets : public ::testing::Test {
protected:
    /// The record the next socket gets.
    std::shared_ptr<FakeUdpSocket::Record> nextRecord = std::make_shared<FakeUdpSocket::Record>();

    // The message name can be changed to check that the handler matches names exactly.
    void post(json::Value body, const std::string& name = "serverDiscovery") {
        handler.userContentController({name, std::move(body), kPageURL});
    }

    /// The socket of the current discovery; every record stays here after its socket is gone.
    UdpSocket& currentSocket() { return *current; }

    platform::ScopedLogCapture logs;
    platform::ManualScheduler scheduler;
    RecordingPage page;
    std::vector<std::shared_ptr<FakeUdpSocket::Record>> records;
    // Latest socket made; ownership goes to the caller of makeSocket, so the pointer is good only
    // while that socket lives.
    UdpSocket* current = nullptr;
    // No host or port, so the default destination is used. makeSocket hands the new socket the
    // prepared nextRecord and prepares a fresh one, so a test plants errors in nextRecord before
    // it posts.
    std::shared_ptr<ServerDiscovery> discovery = std::make_shared<ServerDiscovery>(
        page, ServerDiscoveryOptions{.scheduler = &scheduler, .makeSocket = [this](UdpSocketDelegate&) {
                                         records.push_back(nextRecord);
                                         nextRecord = std::make_shared<FakeUdpSocket::Record>();
                                         auto socket = std::make_unique<FakeUdpSocket>(records.back());
                                         current = socket.get();
                                         return socket;
                                     }});
    // The credentials getter fails the test if called, since discovery messages must not reach it.
    WebViewScriptMessageHandler handler{discovery, []() -> ConnectionManager& {
                                            ADD_FAILURE() << "no credentials expected";
                                            return ConnectionManager::sharedInstance();
                                        }};
};

// The send time-out is timeoutMs in seconds, 2500 giving 2.5, and the request goes out with tag 1.
TEST_F(ServerDiscoveryOnFakeSockets, TheRequestIsBroadcastToTheDiscoveryPort) {
    post({{"callback", "found"}, {"timeoutMs", 2500}});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]->receiving);
    ASSERT_EQ(records[0]->sends.size(), 1u);
    const auto& send = records[0]->sends.front();
    EXPECT_EQ(send.data, "who is QuroServer?");
    EXPECT_EQ(send.host, "255.255.255.255");
    EXPECT_EQ(send.port, 7359);
    EXPECT_DOUBLE_EQ(send.timeout, 2.5);
    EXPECT_EQ(send.tag, 1);
    EXPECT_EQ(logs.sink().messages("ServerDiscovery"), std::vector<std::string>{"Request packet sent to 255.255.255.255"});
}

// A numeric timeoutMs becomes the send time-out in seconds, fractions kept. A missing, string or
// boolean value gives 1.0 s. The report waits only for whole seconds, so 1999 waits 1000 ms and
// 999 reports at once.
TEST_F(ServerDiscoveryOnFakeSockets, TheReportComesAfterTheWholeSecondsOfTheTimeOut) {
    struct Case {
        json::Value timeoutMs; // null: not in the body
        double sendTimeout;
        std::chrono::milliseconds reportAfter;
    };
    const std::vector<Case> cases = {
        {500, 0.5, 0ms},    {999, 0.999, 0ms},   {0, 0.0, 0ms},     {1000, 1.0, 1000ms},
        {1500, 1.5, 1000ms}, {1999, 1.999, 1000ms}, {2500, 2.5, 2000ms}, {1500.9, 1.5009, 1000ms},
        {nullptr, 1.0, 1000ms}, {"1500", 1.0, 1000ms}, {true, 1.0, 1000ms},
    };
    for (const auto& c : cases) {
        page.clear();
        json::Value body = {{"callback", "found"}};
        if (!c.timeoutMs.is_null())
            body["timeoutMs"] = c.timeoutMs;
        post(body);
        ASSERT_EQ(records.back()->sends.size(), 1u);
        EXPECT_DOUBLE_EQ(records.back()->sends.front().timeout, c.sendTimeout) << c.timeoutMs;

        // The report timer starts only when the send is confirmed.
        discovery->didSendDataWithTag(currentSocket(), 1);
        if (c.reportAfter > 0ms) {
            scheduler.advance(c.reportAfter - 1ms);
            EXPECT_TRUE(page.scripts().empty()) << c.timeoutMs;
        }
        // A zero delay still needs a scheduler advance to fire.
        scheduler.advance(c.reportAfter > 0ms ? 1ms : 0ms);
        EXPECT_EQ(page.scripts(), std::vector<std::string>{"ServerDiscovery.found([]);"}) << c.timeoutMs;
    }
}

// reportDelay floors to whole seconds. Negative values and NaN give 0, and infinity clamps to
// 10^12 seconds instead of overflowing.
TEST(ServerDiscoveryReportDelay, CountsWholeSecondsOfWholeMilliseconds) {
    struct Case {
        double timeoutMs;
        std::chrono::milliseconds delay;
    };
    const std::vector<Case> cases = {
        {0, 0ms},
        {500, 0ms},
        {999.99, 0ms},
        {1000, 1000ms},
        {1999.9, 1000ms},
        {2500, 2000ms},
        {-1500, 0ms},
        {std::numeric_limits<double>::quiet_NaN(), 0ms},
        {std::numeric_limits<double>::infinity(), std::chrono::seconds(1'000'000'000'000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerDiscovery::reportDelay(c.timeoutMs), c.delay) << c.timeoutMs;
}

// A failure while setting up the socket logs it, closes the socket and sends nothing, and never
// reports. Once the request is out, a failed send, a close or a failed bind reports at once with
// what has been gathered.
TEST_F(ServerDiscoveryOnFakeSockets, SocketFailuresReportAtOnceOrNotAtAll) {
    using Act = std::function<void(ServerDiscovery&, UdpSocket&)>;
    struct Case {
        const char* name;
        std::optional<MessageError> broadcastError;
        std::optional<MessageError> receiveError;
        Act act;
        std::vector<std::string> logs; // after the set-up's
        bool reports;
    };
    const std::vector<Case> cases = {
        {"broadcast refused", MessageError("Permission denied"), std::nullopt, nullptr,
         {"Error enabling UDP broadcasting: Permission denied"}, false},
        {"receiving refused", std::nullopt, MessageError("Address already in use"), nullptr,
         {"Error listening for UDP messages: Address already in use"}, false},
        {"not sent", std::nullopt, std::nullopt,
         [](ServerDiscovery& d, UdpSocket& s) { d.didNotSendDataWithTag(s, 1, MessageError("Network is unreachable")); },
         {"Received UDP message", "Error sending UDP broadcast: Network is unreachable", "Found 1 servers"}, true},
        {"closed", std::nullopt, std::nullopt,
         [](ServerDiscovery& d, UdpSocket& s) { d.didClose(s, MessageError("Connection reset")); },
         {"Received UDP message", "Closed UDP socket with error: Connection reset", "Found 1 servers"}, true},
        {"bind failed", std::nullopt, std::nullopt,
         [](ServerDiscovery& d, UdpSocket& s) { d.didNotConnect(s, MessageError("No free port")); },
         {"Received UDP message", "Failed to bind UDP socket with error: No free port", "Found 1 servers"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.clear();
        logs.sink().clear();
        // These reach the socket of the next post through makeSocket.
        nextRecord->broadcastError = c.broadcastError;
        nextRecord->receiveError = c.receiveError;
        post({{"callback", "found"}});
        std::vector<std::string> expectedLogs = c.logs;
        if (c.act) {
            expectedLogs.insert(expectedLogs.begin(), "Request packet sent to 255.255.255.255");
            // One reply arrives before the failure, so the report that follows has one server.
            discovery->didReceiveData(currentSocket(), kServer, {"10.0.0.2", 7359});
            c.act(*discovery, currentSocket());
        } else {
            EXPECT_TRUE(records.back()->sends.empty());
            EXPECT_TRUE(records.back()->closed) << "a socket that failed to set up is not kept";
        }
        EXPECT_EQ(logs.sink().messages("ServerDiscovery"), expectedLogs);
        EXPECT_EQ(page.scripts(), c.reports ? std::vector<std::string>{"ServerDiscovery.found([" + kServer + "]);"}
                                          : std::vector<std::string>{});
        // No report timer is left pending on either path.
        EXPECT_EQ(scheduler.pendingCount(), 0u);
    }
}

// Whichever way a discovery ends, the socket is closed, no timer stays and the page gets exactly
// one report.
TEST_F(ServerDiscoveryOnFakeSockets, TheReportEndsTheDiscoveryAndClosesItsSocket) {
    struct Case {
        const char* name;
        std::function<void(ServerDiscovery&, UdpSocket&)> end;
    };
    const std::vector<Case> cases = {
        {"time-out", [this](ServerDiscovery& d, UdpSocket& s) {
             // The time-out path needs the send confirmed first, so that the timer is set.
             d.didSendDataWithTag(s, 1);
             scheduler.advance(1000ms);
         }},
        {"not sent", [](ServerDiscovery& d, UdpSocket& s) { d.didNotSendDataWithTag(s, 1, MessageError("unreachable")); }},
        {"closed", [](ServerDiscovery& d, UdpSocket& s) { d.didClose(s, MessageError("gone")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.clear();
        post({{"callback", "found"}});
        UdpSocket& socket = currentSocket();
        discovery->didReceiveData(socket, kServer, {"10.0.0.2", 7359});
        c.end(*discovery, socket);
        EXPECT_TRUE(records.back()->closed);
        EXPECT_EQ(scheduler.pendingCount(), 0u);
        EXPECT_EQ(page.scripts(), std::vector<std::string>{"ServerDiscovery.found([" + kServer + "]);"});
    }
}

// A reply that does not parse still uses up its sender's turn, while an over-long one is dropped
// unread and does not. With forty senders the first sixteen are kept and 24 are ignored.
TEST_F(ServerDiscoveryOnFakeSockets, KeepsOneReplyPerSenderAndAtMostSixteen) {
    struct Reply {
        std::string host;
        std::string body;
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        json::Value ids;
        int ignored;
    };
    std::vector<Reply> many;
    json::Value firstSixteen = json::Value::array();
    for (int host = 1; host <= 40; ++host) {
        many.push_back({"10.0.1." + std::to_string(host), serverReply(std::to_string(host))});
        if (host <= 16)
            firstSixteen.push_back(std::to_string(host));
    }
    const std::vector<Case> cases = {
        {"the first of a sender counts",
         {{"10.0.0.2", serverReply("a")}, {"10.0.0.2", serverReply("b")}, {"10.0.0.3", serverReply("c")}},
         json::Value::array({"a", "c"}), 1},
        {"a sender whose reply did not read has had its turn",
         {{"10.0.0.2", "not json"}, {"10.0.0.2", serverReply("a")}}, json::Value::array(), 1},
        {"an over-long reply is dropped unread",
         {{"10.0.0.2", serverReply("long", ServerDiscovery::kMaxReplyBytes + 1)},
          {"10.0.0.2", serverReply("fits", ServerDiscovery::kMaxReplyBytes)}},
         json::Value::array({"fits"}), 1},
        {"forty senders", many, firstSixteen, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.clear();
        logs.sink().clear();
        post({{"callback", "found"}});
        for (const auto& reply : c.replies)
            discovery->didReceiveData(currentSocket(), reply.body, {reply.host, 7359});
        discovery->didSendDataWithTag(currentSocket(), 1);
        scheduler.advance(1000ms);
        ASSERT_EQ(page.scripts().size(), 1u);
        const auto list = listThePageReceived(page.scripts().front(), "found");
        ASSERT_TRUE(list);
        EXPECT_EQ(idsIn(*list), c.ids);
        const auto lines = logs.sink().messages("ServerDiscovery");
        // Ignored replies are never logged as received; a reply that was received but invalid, as
        // in the "not json" case, is not counted as ignored.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Received UDP message"),
                  static_cast<long>(c.replies.size()) - c.ignored)
            << "a dropped reply is not read";
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Ignored " + std::to_string(c.ignored) +
                                 " replies (a sender heard before, too many or too long)"),
                  1);
    }
}

// Starting a second discovery closes the first socket and cancels its 3000 ms timer, so "first" is
// never called.
TEST_F(ServerDiscoveryOnFakeSockets, ANewDiscoveryEndsTheEarlierOneWithoutAReport) {
    post({{"callback", "first"}, {"timeoutMs", 3000}});
    discovery->didReceiveData(currentSocket(), kServer, {"10.0.0.2", 7359});
    discovery->didSendDataWithTag(currentSocket(), 1);
    UdpSocket& earlier = currentSocket();
    EXPECT_EQ(scheduler.pendingCount(), 1u);

    post({{"callback", "second"}, {"timeoutMs", 1000}});
    EXPECT_TRUE(records[0]->closed);
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "the earlier report timer is cancelled";
    EXPECT_NE(&currentSocket(), &earlier);

    // This socket was never made by makeSocket, so its reply, close and send callbacks change
    // nothing.
    FakeUdpSocket stranger(std::make_shared<FakeUdpSocket::Record>());
    discovery->didReceiveData(stranger, kServer, {"10.0.0.3", 7359});
    discovery->didClose(stranger, MessageError("gone"));
    discovery->didSendDataWithTag(stranger, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_TRUE(page.scripts().empty());

    discovery->didSendDataWithTag(currentSocket(), 1);
    scheduler.advance(3000ms);
    // The second discovery's 1000 ms delay fires within the 3000 ms, and its list is empty because
    // kServer went to the first discovery.
    EXPECT_EQ(page.scripts(), std::vector<std::string>{"ServerDiscovery.second([]);"});
}

// A callback must be a non-empty string made only of ASCII letters, digits, '_' and '$', and must
// not start with a digit, because it is written into the script as ServerDiscovery.<name>. Bodies
// that are not objects are ignored too, and none of these create a socket.
TEST_F(ServerDiscoveryOnFakeSockets, OnlyAPlainIdentifierIsTakenAsTheCallback) {
    const std::vector<json::Value> ignored = {
        {{"callback", "a.b"}},
        {{"callback", "x(1);alert(2)//"}},
        {{"callback", ""}},
        {{"callback", "1st"}},
        {{"callback", "a b"}},
        {{"callback", "caf\u00e9"}},
        {{"callback", "found\n"}},
        {{"callback", 5}},
        {{"callback", nullptr}},
        {{"timeoutMs", 500}},
        json::Value::array({"found"}),
        nullptr,
    };
    for (const auto& body : ignored)
        post(body);
    post({{"callback", "found"}}, "serverdiscovery");
    EXPECT_TRUE(records.empty());

    // Each accepted name starts its own discovery, so four sockets are made in all.
    for (const char* name : {"$", "_found", "onServers2", "$cb_1"}) {
        post({{"callback", name}, {"timeoutMs", 0}});
        discovery->didSendDataWithTag(currentSocket(), 1);
        scheduler.advance(0ms);
        EXPECT_EQ(page.scripts().back(), "ServerDiscovery." + std::string(name) + "([]);");
        EXPECT_EQ(listThePageReceived(page.scripts().back(), name), json::Value::array());
    }
    EXPECT_EQ(records.size(), 4u);
}

// The handler's second argument gives it the ConnectionManager that nativeCredentials messages
// write to.
class NativeCredentialsMessage : public testing::ConnectionManagerTesting {
protected:
    void post(json::Value body, const std::string& name = "nativeCredentials") {
        handler.userContentController({name, std::move(body), kPageURL});
    }

    std::shared_ptr<ConnectionManager> manager = makeManager();
    RecordingPage page;
    // A discovery with default options; these tests only send credentials messages.
    WebViewScriptMessageHandler handler{std::make_shared<ServerDiscovery>(page),
                                        [this]() -> ConnectionManager& { return *manager; }};
};

// The text under "data" is stored exactly as sent and applied, yielding clients s1 and s2 in
// order, and nothing is sent back to the page.
TEST_F(NativeCredentialsMessage, TextUnderDataIsStoredAndApplied) {
    const auto text = testing::credentialsText({testing::serverJson("s1", "token-1"), testing::serverJson("s2")});
    post({{"data", text}});
    EXPECT_EQ(storedCredentials(), text);
    EXPECT_EQ(testing::idsOf(manager->allApiClients()), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(page.scripts().empty());
}

// Only a string under "data" counts; a parsed object, an array, another key, a bare body or the
// lower-case message name leave no stored credentials and no clients.
TEST_F(NativeCredentialsMessage, AnythingButTextUnderDataChangesNothing) {
    const auto text = testing::credentialsText({testing::serverJson("s1", "token-1")});
    const std::vector<json::Value> bodies = {
        {{"data", 5}},
        {{"data", nullptr}},
        {{"data", json::Value::parse(text)}},
        {{"data", json::Value::array({text})}},
        {{"credentials", text}},
        json::Value::array({text}),
        text,
        nullptr,
    };
    for (const auto& body : bodies)
        post(body);
    post({{"data", text}}, "nativecredentials");
    EXPECT_EQ(storedCredentials(), std::nullopt);
    EXPECT_TRUE(manager->allApiClients().empty());
    EXPECT_TRUE(page.scripts().empty());
}

} // namespace
} // namespace quro
