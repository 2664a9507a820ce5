/*
 * Handles the page's wakeOnLan message. It reads the broadcast address, MAC text and port from the
 * body, decodes the MAC into six bytes, builds the 102-byte magic packet and sends it as one UDP
 * broadcast datagram. Then it reports the outcome to the page. Each failing step logs and makes
 * the send return -1, which the report shows as success false.
 */
#include "webhost/WakeOnLan.h"

#include "platform/Log.h"
#include "webhost/BridgeHelpers.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quro {

namespace {

constexpr std::string_view kCategory = "WakeOnLan";

// Closes the descriptor on every return path of the send. It holds -1 when socket() failed, and
// then closes nothing.
class SocketHolder {
public:
    explicit SocketHolder(int fd)
        : fd_(fd) {}
    ~SocketHolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

/// Length as the page counts it (UTF-16 units), so that one non-ASCII character is one character.
std::size_t pageLength(std::string_view text) {
    std::size_t length = 0;
    for (const unsigned char c : text) {
        // Counts every byte that is not a UTF-8 continuation byte, so "é" (two bytes) counts 1. A
        // four-byte lead adds one more, because a surrogate pair counts 2 in UTF-16.
        if ((c & 0xC0) != 0x80)
            ++length;
        if ((c & 0xF8) == 0xF0)
            ++length;
    }
    return length;
}

/// Both characters must be hexadecimal digits: a stray character is a typo, and reading only the
/// leading digit would wake another machine and still report success.
bool readHexByte(std::string_view group, std::uint8_t& byte) {
    // from_chars in base 16 reads as many digits as it can. For "1g" it stops after "1", so end
    // falls short and the group fails.
    const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), byte, 16);
    return error == std::errc() && end == group.data() + group.size();
}

/// A number cut toward zero and held in range, so that no value wraps into a valid port.
std::int64_t readPort(const json::Value* value) {
    // A missing, null or non-numeric value gives port 0.
    if (!value || !value->is_number())
        return 0;
    if (value->is_number_unsigned()) {
        // An unsigned value above the int64 maximum clamps to it, and any clamped value later
        // fails the 0..65535 check.
        const auto port = value->get<std::uint64_t>();
        return port > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(port);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    constexpr double limit = 9223372036854775808.0; // 2^63
    const double port = value->get<double>();
    // Written as not-less-than, so a value at or above 2^63 (and NaN) clamps to the maximum
    // instead of overflowing the cast. 8.9 becomes 8, and -3.5 becomes -3.
    if (!(port < limit))
        return std::numeric_limits<std::int64_t>::max();
    if (port < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(port);
}

} // namespace

WakeOnLan::WakeOnLan(WebViewMessageDelegate& page, std::string defaultBroadcastAddress)
    : page_(page)
    , defaultBroadcastAddress_(std::move(defaultBroadcastAddress)) {}

void WakeOnLan::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    // Messages of other names get no answer at all.
    if (didReceiveScriptMessage.name != "wakeOnLan")
        return;
    const auto& body = didReceiveScriptMessage.body;
    const auto* broadcastValue = safeObjectForKey(body, "broadcastAddress");
    const auto* macValue = safeObjectForKey(body, "macAddress");
    const std::string broadcastAddress = broadcastValue && broadcastValue->is_string()
                                             ? broadcastValue->get<std::string>()
                                             : defaultBroadcastAddress_;
    const std::optional<std::string> mac =
        macValue && macValue->is_string() ? std::optional(macValue->get<std::string>()) : std::nullopt;
    const std::int64_t port = readPort(safeObjectForKey(body, "port"));

    // Short-circuits: with no MAC text or an empty one, nothing is sent and success is false.
    const bool success = mac && !mac->empty() && sendPacketToBroadcastAddr(broadcastAddress, *mac, port) >= 0;
    reportStatus(mac, port, success);
}

int WakeOnLan::sendPacketToBroadcastAddr(const std::string& broadcastAddr, const std::string& macAddr,
                                         std::int64_t port) {
    std::array<std::uint8_t, 6> mac{};
    if (decodeMacAddress(macAddr, mac) != 0)
        return -1;
    // Checked after the MAC, so a message with both wrong logs only the MAC's fault.
    if (port < 0 || port > 65535) {
        log("Illegal port: " + std::to_string(port), kCategory);
        return -1;
    }

    const SocketHolder socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.valid()) {
        log("Socket creation failed", kCategory);
        return -1;
    }
    const int enable = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) != 0) {
        log("setsocket failed", kCategory);
        return -1;
    }

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton stops at a NUL, so "127.0.0.1\0anything" would otherwise pass as 127.0.0.1.
    if (broadcastAddr.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, broadcastAddr.c_str(), &destination.sin_addr) != 1) {
        // Reached for an embedded NUL, and when inet_pton returns 0 (not dotted IPv4) or -1.
        log("Setting boradcast address " + broadcastAddr + " failed", kCategory);
        return -1;
    }

    std::array<std::uint8_t, 102> packet{};
    // Six 0xFF bytes come first. The loop then writes copies 1..16 of the MAC at offsets 6, 12, up
    // to 96, ending at byte 101.
    std::fill_n(packet.begin(), 6, 0xFF);
    for (std::size_t repeat = 1; repeat <= 16; ++repeat)
        std::copy(mac.begin(), mac.end(), packet.begin() + 6 * repeat);

    const auto sent = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // A short count and -1 both fail, so only a whole 102-byte datagram counts as sent.
    if (sent != static_cast<ssize_t>(packet.size())) {
        log("Failed to send magic packet", kCategory);
        return -1;
    }
    log("WOL packet sent to Broadcast Address: " + broadcastAddr + " MAC Address: " + macAddr, kCategory);
    return 0;
}

int WakeOnLan::decodeMacAddress(std::string_view text, std::array<std::uint8_t, 6>& addressOut) {
    // Separators may stand anywhere and in any number: "AA:BB-CCDD::EEFF" still leaves twelve
    // digits.
    std::string digits;
    for (const char c : text)
        if (c != '-' && c != ':')
            digits += c;
    if (pageLength(digits) != 12) {
        log("Illegal length mac address: " + std::string(text), kCategory);
        return -1;
    }
    // Non-ASCII text can count 12 characters in more than 12 bytes.
    bool hex = digits.size() == 12;
    // Each pass decodes digits 2g and 2g+1 into byte g. The loop stops at the first bad pair and
    // leaves later bytes as they were.
    for (std::size_t group = 0; hex && group < addressOut.size(); ++group)
        hex = readHexByte(std::string_view(digits).substr(2 * group, 2), addressOut[group]);
    if (!hex) {
        log("Illegal non-hex mac address: " + std::string(text), kCategory);
        return -1;
    }
    return 0;
}

void WakeOnLan::reportStatus(const std::optional<std::string>& mac, std::int64_t port, bool success) {
    // The port is reported as read, even when it failed the range check, for example 70000.
    const json::Value status = {
        {"success", success},
        {"MacAddress", mac ? json::Value(*mac) : json::Value(nullptr)},
        {"Port", port},
    };
    page_.respondToWebview(pageScript(pageEntry::onWolStatus, {jsJsonLiteral(status)}));
}

} // namespace quro
