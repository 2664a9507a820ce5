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

/// Sends `request` to 127.0.0.1:`port` with "Connection: close" and reads the answer to the end.
/// Host defaults to "localhost:<port>" when the request leaves it empty.
inline RawHttpResponse sendRawHttp(std::uint16_t port, const RawHttpRequest& request, bool defaultHost = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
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

/// Holds 127.0.0.1:`port` (or a free port when 0) listening, so that nobody else can bind it.
class HeldLoopbackPort {
public:
    explicit HeldLoopbackPort(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("could not hold a loopback port");
        port_ = ntohs(address.sin_port);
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
