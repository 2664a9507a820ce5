// The page's "wakeOnLan" message: wakes a sleeping server with one magic packet sent as a UDP
// datagram, and tells the page whether the packet went out.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// Body {"broadcastAddress": text, "macAddress": text, "port": number}. A key that is missing,
/// null or of another kind counts as missing: the address is then the default broadcast address,
/// the port 0; without a MAC text nothing is sent. A fractional port is cut toward zero.
///
/// Every "wakeOnLan" message is answered with
///     if(window.onWolStatus){window.onWolStatus({"MacAddress":..,"Port":..,"success":..});}
/// where "MacAddress" is the text the page sent (null when it sent none) and "Port" the port as
/// read; "success" is true only when the datagram was sent. Which step failed goes to the log
/// (category "WakeOnLan"). Messages of other names are ignored.
///
/// Everything runs on the caller's thread; the send is one blocking datagram send.
class WakeOnLan : public ScriptMessageHandler {
public:
    static constexpr std::string_view kDefaultBroadcastAddress = "255.255.255.255";

    /// `page` must outlive the handler. `defaultBroadcastAddress` is where a message without
    /// "broadcastAddress" sends; tests point it at loopback.
    explicit WakeOnLan(WebViewMessageDelegate& page,
                       std::string defaultBroadcastAddress = std::string(kDefaultBroadcastAddress));

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    /// Sends the 102-byte magic packet for `macAddr` (6 bytes 0xFF, then the 6 MAC bytes 16
    /// times) to the dotted IPv4 `broadcastAddr` at `port`, with broadcast enabled on the socket.
    /// Returns 0 when the datagram was sent, -1 when the MAC does not decode, the port is outside
    /// 0..65535, the address is not dotted IPv4, or a socket call fails. The socket never outlives
    /// the call.
    int sendPacketToBroadcastAddr(const std::string& broadcastAddr, const std::string& macAddr,
                                  std::int64_t port);

    /// Reads `text` with every "-" and ":" removed as exactly 12 hexadecimal digits, two per byte.
    /// Returns 0 and fills `addressOut`, or logs why and returns -1 (`addressOut` may then be
    /// partly written).
    int decodeMacAddress(std::string_view text, std::array<std::uint8_t, 6>& addressOut);

    /// Sends the status answer described above to the page.
    void reportStatus(const std::optional<std::string>& mac, std::int64_t port, bool success);

private:
    WebViewMessageDelegate& page_;
    std::string defaultBroadcastAddress_;
};

} // namespace quro
