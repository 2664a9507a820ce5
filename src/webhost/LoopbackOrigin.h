// Which pages may talk to the native side: only our own, served by the loopback web server.
#pragma once

#include <cstdint>
#include <string_view>

namespace quro {

class LoopbackOrigin {
public:
    /// True when `pageURL` is an "http" URL on our loopback server: host "localhost", "127.0.0.1"
    /// or "[::1]" (the names the server answers) with exactly `serverPort`. Anything else (another
    /// scheme or port, a user part, a name that merely resolves to loopback, no port known yet)
    /// is foreign.
    static bool contains(std::string_view pageURL, std::uint16_t serverPort);
};

} // namespace quro
