// An HTTP proxy on 127.0.0.1 that forwards nothing: it keeps the request line of every request
// sent through it and answers each itself with 200 and the body "proxied".
#pragma once

#include "support/LoopbackListener.h"

#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quro::testing {

class RecordingProxy {
public:
    RecordingProxy() : thread_([this] { serve(); }) {}
    ~RecordingProxy() {
        listener_.shutdown();
        thread_.join();
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    /// "http://127.0.0.1:<port>", for "http_proxy".
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

    /// The request lines received so far ("GET http://host:port/path HTTP/1.1", "CONNECT ...").
    std::vector<std::string> requestLines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto count = ::recv(client, buffer, sizeof buffer, 0);
                if (count <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(count));
            }
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

} // namespace quro::testing
