#include "webhost/WakeOnLan.h"

#include "platform/Log.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

using testing::RecordingPage;
using Bytes = std::array<std::uint8_t, 6>;

/// A UDP socket bound to a free port on 127.0.0.1 that takes what is sent there.
class LoopbackReceiver {
public:
    // Binding with sin_port left at 0 lets the kernel pick a free port, and getsockname then reads
    // the chosen one back into address. A failed step records a test failure without throwing.
    // port_ then stays 0, because address was never filled in.
    LoopbackReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The || chain stops at the first failure, so getsockname only runs once bind has assigned
        // the port it reports.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot bind a UDP socket on loopback";
        port_ = ntohs(address.sin_port);
    }
    // Only a socket that was actually created is closed; a failed socket() leaves fd_ at -1.
    ~LoopbackReceiver() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copies are refused so that two objects never close the same descriptor.
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    int port() const { return port_; }

    /// The next datagram, waiting at most `waitMs` for it.
    std::optional<std::vector<std::uint8_t>> next(int waitMs) {
        // poll on the one descriptor returns 1 when a datagram waits, 0 on time-out and -1 on
        // error, and anything but 1 counts as nothing received. A waitMs of 0 makes this an
        // immediate check, which the tests use to show that no further datagram came.
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) != 1)
            return std::nullopt;
        // 1024 bytes is well over the 102-byte magic packet; recv on a UDP socket discards
        // whatever part of a longer datagram does not fit.
        std::vector<std::uint8_t> datagram(1024);
        const auto size = ::recv(fd_, datagram.data(), datagram.size(), 0);
        if (size < 0)
            return std::nullopt;
        // Shrinks the buffer to the bytes actually received, so comparisons see the datagram's
        // exact length.
        datagram.resize(static_cast<std::size_t>(size));
        return datagram;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The expected frame: six 0xFF bytes, then the MAC's six bytes sixteen times, 6 + 16 × 6 = 102
// bytes, the size the send test also checks on its own.
std::vector<std::uint8_t> magicPacket(const Bytes& mac) {
    std::vector<std::uint8_t> packet(6, 0xFF);
    for (int repeat = 0; repeat < 16; ++repeat)
        packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

/// What a page whose onWolStatus records its argument receives from `script`; the text
/// "no call" when the function was not called.
json::Value statusSeenByPage(const std::string& script) {
    // A new context for each call, so no callback or variable from an earlier script survives into
    // this one.
    JSCContext* context = jsc_context_new();
    // window is made the global object, as in a page, and onWolStatus keeps the JSON text of its
    // argument in got. got starts as the words no call, so a script that never calls back leaves
    // them there.
    g_object_unref(jsc_context_evaluate(context,
                                        "var window = this; var got = 'no call';"
                                        "window.onWolStatus = function (s) { got = JSON.stringify(s); };",
                                        -1));
    g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
    // A script that throws fails the test with the script shown, instead of passing quietly as "no
    // call".
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
    JSCValue* got = jsc_context_evaluate(context, "got", -1);
    gchar* text = jsc_value_to_string(got);
    // Parsed without exceptions: the third argument turns a parse failure into a discarded value.
    // "no call" is not JSON, so it is discarded and kept below as a plain string, which is how a
    // caller tells "never called" from any status object.
    auto status = json::Value::parse(text, nullptr, false);
    if (status.is_discarded())
        status = text;
    g_free(text);
    g_object_unref(got);
    g_object_unref(context);
    return status;
}

// Counts the entries of /proc/self/fd, the process's open descriptors on Linux. The iterator's own
// directory handle is counted in every call alike, so comparing two counts still shows whether a
// socket was left open.
std::size_t openFileCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Each case is decoded by one shared handler under its own log capture: a success must fill all
// six bytes and log nothing, and a failure must return -1 and log exactly its expected line.
TEST(WakeOnLanMacAddress, DecodesTwelveHexDigitsOrLogsWhyNot) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes; ///< none: fails with `log`
        std::string log;
    };
    const Bytes abcdef = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Hyphens and colons anywhere and in any number are dropped, and hex digits are read in either
    // case, so "01:23-45::67--89aB:" gives 01 23 45 67 89 AB. Length is checked before hex, and
    // these cases count it in UTF-16 code units: "Ä" plus ten digits and a hyphen is 11 and fails
    // on length, "Ä" plus eleven digits is 12 and fails as non-hex, and the emoji, two code units,
    // plus ten digits is 12 too. Spaces, "+" and "0x" are no separators and fail.
    const std::vector<Case> cases = {
        {"AA-BB-CC-DD-EE-FF", abcdef, ""},
        {"aa:bb:cc:dd:ee:ff", abcdef, ""},
        {"aabbccddeeff", abcdef, ""},
        {"01:23-45::67--89aB:", Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, ""},
        {"AABBCCDDEEF", std::nullopt, "Illegal length mac address: AABBCCDDEEF"},
        {"AABBCCDDEEFF0", std::nullopt, "Illegal length mac address: AABBCCDDEEFF0"},
        {"", std::nullopt, "Illegal length mac address: "},
        {"AA BB CC DD EE FF", std::nullopt, "Illegal length mac address: AA BB CC DD EE FF"},
        {"\xC3\x84" "BBCCDDEEFF-", std::nullopt, "Illegal length mac address: \xC3\x84" "BBCCDDEEFF-"},
        {"GGBBCCDDEEFF", std::nullopt, "Illegal non-hex mac address: GGBBCCDDEEFF"},
        {"AA-BB-CC-DD-EE-FG", std::nullopt, "Illegal non-hex mac address: AA-BB-CC-DD-EE-FG"},
        {"0GBBCCDDEEFF", std::nullopt, "Illegal non-hex mac address: 0GBBCCDDEEFF"},
        {" ABBCCDDEEFF", std::nullopt, "Illegal non-hex mac address:  ABBCCDDEEFF"},
        {"+ABBCCDDEEFF", std::nullopt, "Illegal non-hex mac address: +ABBCCDDEEFF"},
        {"0xBBCCDDEEFF", std::nullopt, "Illegal non-hex mac address: 0xBBCCDDEEFF"},
        {"\xC3\x84" "ABBCCDDEEFF", std::nullopt, "Illegal non-hex mac address: \xC3\x84" "ABBCCDDEEFF"},
        {"\xF0\x9F\x98\x80" "ABBCCDDEEF", std::nullopt, "Illegal non-hex mac address: \xF0\x9F\x98\x80" "ABBCCDDEEF"},
    };
    RecordingPage page;
    // One handler decodes every case, so no case passes only because its handler is new.
    WakeOnLan wakeOnLan(page);
    for (const auto& c : cases) {
        // A fresh capture per case keeps each case's log lines apart from the others'.
        platform::ScopedLogCapture capture;
        // Zeroed, so a success has to write all six bytes to match.
        Bytes decoded{};
        const int result = wakeOnLan.decodeMacAddress(c.text, decoded);
        if (c.bytes) {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(decoded, *c.bytes) << c.text;
            // A success writes nothing to any log channel, not just WakeOnLan's.
            EXPECT_TRUE(capture.sink().messages().empty()) << c.text;
        } else {
            EXPECT_EQ(result, -1) << c.text;
            // A refusal writes exactly one WakeOnLan line, quoting the text as it was given.
            EXPECT_EQ(capture.sink().messages("WakeOnLan"), std::vector<std::string>{c.log}) << c.text;
        }
    }
}

// Runs whole messages through the handler as the page posts them, with a loopback receiver
// catching whatever is sent.
class WakeOnLanMessages : public ::testing::Test {
protected:
    /// The one script the message brought, or "" when it brought none.
    std::string post(WakeOnLan& handler, const json::Value& body, const std::string& name = "wakeOnLan") {
        // Cleared first, so scripts and log lines from an earlier post in the same test are not
        // read as this one's.
        page.clear();
        capture.sink().clear();
        // The message carries its name, the JSON body and the URL of the page that posted it; only
        // the name "wakeOnLan" is handled.
        handler.userContentController({name, body, "http://localhost:12344/index.html"});
        // Each message answers the page with at most one script, and that script is returned.
        EXPECT_LE(page.scripts().size(), 1u);
        return page.scripts().empty() ? "" : page.scripts().front();
    }

    // Order matters: page is built before wakeOnLan, which is given the page, and members are
    // destroyed in reverse, so the handler goes before the page it was given.
    platform::ScopedLogCapture capture;
    RecordingPage page;
    LoopbackReceiver receiver;
    WakeOnLan wakeOnLan{page};
};

// One valid message must put exactly one 102-byte magic packet on the wire, log the send, and hand
// the page a guarded callback with success, the MAC and the port.
TEST_F(WakeOnLanMessages, SendOneMagicPacketAndTellThePage) {
    const auto script = post(wakeOnLan, {{"broadcastAddress", "127.0.0.1"},
                                         {"macAddress", "01-23-45-67-89-ab"},
                                         {"port", receiver.port()}});

    // Waits up to five seconds for the datagram to become readable.
    const auto datagram = receiver.next(5000);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 102u);
    // The MAC was written with hyphens and lowercase hex and must still arrive as these six bytes.
    EXPECT_EQ(*datagram, magicPacket({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
    // A zero wait: a second datagram already queued would fail this.
    EXPECT_FALSE(receiver.next(0)) << "one datagram only";

    // The log line names the broadcast address and the MAC as the page wrote it, not as decoded.
    EXPECT_EQ(capture.sink().messages("WakeOnLan"),
              std::vector<std::string>{
                  "WOL packet sent to Broadcast Address: 127.0.0.1 MAC Address: 01-23-45-67-89-ab"});
    // The script must open with the guard that calls onWolStatus only when the page defined it.
    EXPECT_EQ(script.rfind("if(window.onWolStatus){window.onWolStatus(", 0), 0u) << script;
    // The page receives success, the MAC text unchanged, and the port number it sent.
    EXPECT_EQ(statusSeenByPage(script),
              json::Value({{"success", true}, {"MacAddress", "01-23-45-67-89-ab"}, {"Port", receiver.port()}}));

    // The guard keeps a page without the callback from throwing.
    JSCContext* context = jsc_context_new();
    // Here window has no onWolStatus, so the guard must turn the script into a no-op instead of a
    // TypeError.
    g_object_unref(jsc_context_evaluate(context, ("var window = this;" + script).c_str(), -1));
    EXPECT_EQ(jsc_context_get_exception(context), nullptr);
    g_object_unref(context);
}

// A body whose broadcastAddress is missing, null or not text must fall back to the handler's
// default address and still send.
TEST_F(WakeOnLanMessages, WithoutAnAddressTheDefaultBroadcastAddressIsUsed) {
    // The default is the limited broadcast address; a packet there would leave the machine, so the
    // handler below is given loopback as its default.
    EXPECT_EQ(WakeOnLan::kDefaultBroadcastAddress, "255.255.255.255");
    WakeOnLan toLoopback(page, "127.0.0.1");
    // Missing, null, and of another kind.
    const std::vector<std::optional<json::Value>> addresses = {std::nullopt, json::Value(nullptr), json::Value(12)};
    // Each absent kind must reach the receiver through the default and tell the page it succeeded.
    for (const auto& address : addresses) {
        json::Value body = {{"macAddress", "AABBCCDDEEFF"}, {"port", receiver.port()}};
        // Left out entirely for the nullopt case, and set to null or a number otherwise.
        if (address)
            body["broadcastAddress"] = *address;
        const auto script = post(toLoopback, body);

        const auto datagram = receiver.next(5000);
        ASSERT_TRUE(datagram) << body.dump();
        EXPECT_EQ(*datagram, magicPacket({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
        EXPECT_EQ(statusSeenByPage(script)["success"], true) << body.dump();
    }
}

// Every refusal must send nothing, close its socket, log its reason and still answer the page with
// success false.
TEST_F(WakeOnLanMessages, EachFailureSendsNothingAnswersFalseAndClosesTheSocket) {
    const int port = receiver.port();
    // 2^32 + port: a port read into 32 bits would wrap onto exactly the receiver's port and
    // deliver a packet, so only a range check on the full value refuses it.
    const std::int64_t wrapsToPort = (std::int64_t{1} << 32) + port;
    struct Case {
        const char* name;
        json::Value body;
        std::vector<std::string> log;
        json::Value macSeen;
        std::int64_t portSeen;
    };
    const std::vector<Case> cases = {
        {"not an address",
         {{"broadcastAddress", "not-an-address"}, {"macAddress", "AABBCCDDEEFF"}, {"port", port}},
         {"Setting boradcast address not-an-address failed"},
         "AABBCCDDEEFF",
         port},
        {"IPv6 address",
         {{"broadcastAddress", "::1"}, {"macAddress", "AABBCCDDEEFF"}, {"port", port}},
         {"Setting boradcast address ::1 failed"},
         "AABBCCDDEEFF",
         port},
        {"address with a NUL",
         {{"broadcastAddress", std::string("127.0.0.1\0x", 11)}, {"macAddress", "AABBCCDDEEFF"}, {"port", port}},
         {"Setting boradcast address " + std::string("127.0.0.1\0x", 11) + " failed"},
         "AABBCCDDEEFF",
         port},
        {"port above range",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "AABBCCDDEEFF"}, {"port", 70000}},
         {"Illegal port: 70000"},
         "AABBCCDDEEFF",
         70000},
        {"negative port",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "AABBCCDDEEFF"}, {"port", -1}},
         {"Illegal port: -1"},
         "AABBCCDDEEFF",
         -1},
        {"port that 32 bits would wrap onto the receiver",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "AABBCCDDEEFF"}, {"port", wrapsToPort}},
         {"Illegal port: " + std::to_string(wrapsToPort)},
         "AABBCCDDEEFF",
         wrapsToPort},
        {"no port is port 0, which cannot be sent to",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "AABBCCDDEEFF"}},
         {"Failed to send magic packet"},
         "AABBCCDDEEFF",
         0},
        {"bad MAC",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "GGBBCCDDEEFF"}, {"port", port}},
         {"Illegal non-hex mac address: GGBBCCDDEEFF"},
         "GGBBCCDDEEFF",
         port},
        {"MAC with script characters",
         {{"broadcastAddress", "127.0.0.1"}, {"macAddress", "\"');}</script>"}, {"port", port}},
         {"Illegal length mac address: \"');}</script>"},
         "\"');}</script>",
         port},
        {"empty MAC", {{"broadcastAddress", "127.0.0.1"}, {"macAddress", ""}, {"port", port}}, {}, "", port},
        {"no MAC", {{"broadcastAddress", "127.0.0.1"}, {"port", port}}, {}, nullptr, port},
        {"MAC not text", {{"broadcastAddress", "127.0.0.1"}, {"macAddress", 12}, {"port", port}}, {}, nullptr, port},
        {"no body", nullptr, {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        // Counted around each post: every failure path, the late send failure included, must close
        // the socket it opened.
        const auto filesBefore = openFileCount();
        const auto script = post(wakeOnLan, c.body);
        EXPECT_EQ(openFileCount(), filesBefore) << c.name;
        EXPECT_EQ(capture.sink().messages("WakeOnLan"), c.log) << c.name;
        // Failure still answers the page, with success false and the fields as they came in.
        EXPECT_EQ(statusSeenByPage(script),
                  json::Value({{"success", false}, {"MacAddress", c.macSeen}, {"Port", c.portSeen}}))
            << c.name;
        // Nothing reached the receiver, not even for the port that would wrap onto it.
        EXPECT_FALSE(receiver.next(0)) << c.name;
    }
}

// Message names are matched exactly: another letter case, another handler's name or an empty name
// leaves the page without a script and sends nothing.
TEST_F(WakeOnLanMessages, OtherMessagesAreIgnored) {
    const json::Value body = {
        {"broadcastAddress", "127.0.0.1"}, {"macAddress", "AABBCCDDEEFF"}, {"port", receiver.port()}};
    for (const char* name : {"wakeonlan", "deviceInfo", ""})
        EXPECT_EQ(post(wakeOnLan, body, name), "") << name;
    EXPECT_FALSE(receiver.next(0));
}

} // namespace
} // namespace quro
