// A TCP socket listening on 127.0.0.1 at a free port, for the small servers of tests and
// benchmarks. Closed with the object; `shutdown` first wakes a thread blocked in accept on it.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quro::testing {

class LoopbackListener {
public:
    /// Throws std::runtime_error when loopback cannot be listened on.
    explicit LoopbackListener(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    /// Makes accept on this socket fail from now on, waking a thread blocked in it.
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

    /// A new connection, or -1 once the listener is shut down.
    int accept() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0 || (errno != EINTR && errno != ECONNABORTED))
                return connection;
        }
    }

    /// Accepts connections one at a time until the listener is shut down, handing each to
    /// `answer` and closing it after.
    void serveEach(const std::function<void(int connection)>& answer) {
        for (int connection; (connection = accept()) >= 0; ::close(connection))
            answer(connection);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

} // namespace quro::testing
