// A tiny HTTP/1.1 client over a plain loopback socket, for tests of the loopback server: it sends
// the request line and headers exactly as given (paths with "..", "%00", foreign Host headers,
// any method), which a real client would normalise or refuse.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quro::testing {

struct RawHttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; ///< names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lowerCaseName) const {
        auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

struct RawHttpRequest {
    std::string method = "GET";
    std::string target = "/";
    /// The Host header; none sends the request without one.
    std::optional<std::string> host;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// The loopback address of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1) at `port`.
struct LoopbackAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    LoopbackAddress(int family, std::uint16_t port) {
        if (family == AF_INET6) {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_port = htons(port);
            ipv6.sin6_addr = in6addr_loopback;
            length = sizeof ipv6;
        } else {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
            ipv4.sin_family = AF_INET;
            ipv4.sin_port = htons(port);
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof ipv4;
        }
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

/// Whether this machine has ::1 (a kernel without IPv6, or with it switched off, has not).
inline bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    LoopbackAddress address(AF_INET6, 0);
    const bool bound = ::bind(fd, address.get(), address.length) == 0;
    ::close(fd);
    return bound;
}

/// A socket connected to the loopback address of `family` at `port`; throws when refused.
inline int connectLoopback(std::uint16_t port, int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    LoopbackAddress address(family, port);
    if (::connect(fd, address.get(), address.length) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

/// Sends `request` with "Connection: close" over `fd`, a socket connected to the server at `port`,
/// reads the answer to the end and closes `fd`. Host defaults to "localhost:<port>" when the
/// request leaves it empty.
inline RawHttpResponse sendRawHttpOver(int fd, std::uint16_t port, const RawHttpRequest& request,
                                       bool defaultHost = true) {
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    if (request.host)
        text += "Host: " + *request.host + "\r\n";
    else if (defaultHost)
        text += "Host: localhost:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : request.headers)
        text += name + ": " + value + "\r\n";
    text += "Connection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < text.size();) {
        const auto count = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += static_cast<std::size_t>(count);
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);

    RawHttpResponse response;
    const auto headerEnd = received.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return response;
    const auto head = received.substr(0, headerEnd);
    response.body = received.substr(headerEnd + 4);
    const auto firstSpace = head.find(' ');
    if (firstSpace != std::string::npos)
        response.status = std::stoi(head.substr(firstSpace + 1, 3));
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos) {
        lineStart += 2;
        const auto lineEnd = head.find("\r\n", lineStart);
        const auto line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            response.headers[name] = value;
        }
        lineStart = lineEnd;
    }
    return response;
}

/// Sends `request` to 127.0.0.1:`port` (or [::1]:`port` for AF_INET6) on a new connection, as
/// sendRawHttpOver does.
inline RawHttpResponse sendRawHttp(std::uint16_t port, const RawHttpRequest& request, bool defaultHost = true,
                                   int family = AF_INET) {
    return sendRawHttpOver(connectLoopback(port, family), port, request, defaultHost);
}

/// Holds 127.0.0.1:`port` (or [::1]:`port` for AF_INET6; a free port when 0) listening, so that
/// nobody else can bind it.
class HeldLoopbackPort {
public:
    explicit HeldLoopbackPort(std::uint16_t port = 0, int family = AF_INET)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        LoopbackAddress address(family, port);
        const int on = 1;
        if (family == AF_INET6 && fd_ >= 0)
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (fd_ < 0 || ::bind(fd_, address.get(), address.length) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, address.get(), &address.length) != 0) {
            release();
            throw std::runtime_error("could not hold a loopback port");
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(address.storage).sin_port);
    }
    ~HeldLoopbackPort() { release(); }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

} // namespace quro::testing
