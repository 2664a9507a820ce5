// A watch companion for tests: connects to the watch socket, sends frames (or raw bytes) and reads
// what the application sends, with a time-out instead of a hang.
#pragma once

#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quro::testing {

class FakeWatchPeer {
public:
    explicit FakeWatchPeer(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + path.string());
    }
    ~FakeWatchPeer() { close(); }
    FakeWatchPeer(const FakeWatchPeer&) = delete;
    FakeWatchPeer& operator=(const FakeWatchPeer&) = delete;

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void sendBytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                throw std::runtime_error("peer send failed");
            sent += static_cast<std::size_t>(count);
        }
    }
    void send(const WatchFrame& frame) { sendBytes(encodeWatchFrame(frame)); }

    /// The next frame, or none when the connection ended or nothing came within `timeout`.
    std::optional<WatchFrame> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto body = reader_.next())
                return decodeWatchFrameBody(*body);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0)
                return std::nullopt;
            pollfd poll{fd_, POLLIN, 0};
            if (::poll(&poll, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[65536];
            const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            reader_.feed(buffer, static_cast<std::size_t>(count));
        }
    }

    /// True once the application closed the connection (seen by `receive` or within `timeout`).
    bool closedByOtherEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        while (!ended_)
            if (!receive(timeout) && !ended_)
                return false;
        return true;
    }

private:
    int fd_ = -1;
    bool ended_ = false;
    WatchFrameReader reader_;
};

} // namespace quro::testing
