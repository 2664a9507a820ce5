// A loopback HTTP server for large uploads: reads each request's body as it arrives (so a test can
// hold it half-way, for example to kill the client), records every request, whole or cut off, and
// answers a whole one with its status and "Connection: close". One connection at a time.
#pragma once

#include "support/LoopbackListener.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

class FakeUploadReceiver {
public:
    struct Upload {
        std::string method;
        /// As sent, without the query.
        std::string path;
        /// As sent after "?", still percent-encoded.
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// The whole announced body arrived.
        bool complete = false;

        std::optional<std::string> header(const std::string& name) const;
    };

    explicit FakeUploadReceiver(int status = 201);
    ~FakeUploadReceiver();
    FakeUploadReceiver(const FakeUploadReceiver&) = delete;
    FakeUploadReceiver& operator=(const FakeUploadReceiver&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string baseUrl() const;

    /// From now on each body is read up to `bytes` and then no further until `release` (once per
    /// body).
    void holdAt(std::int64_t bytes);
    /// Whether a body reached the hold within `timeout`.
    bool waitUntilHeld(std::chrono::seconds timeout);
    /// Reads on; the next body is not held.
    void release();

    /// Whether `count` whole bodies arrived within `timeout`.
    bool waitForCompleteUploads(std::size_t count, std::chrono::seconds timeout);
    /// Every request so far, a cut-off one once its connection closed.
    std::vector<Upload> uploads() const;

private:
    void serve(int connection);
    /// Waits for `release` when the hold applies at `received` bytes (once per body: `wasHeld`);
    /// false when the receiver stops.
    bool passHold(std::int64_t received, bool& wasHeld);

    const int status_;
    LoopbackListener listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::int64_t> holdAt_;
    bool held_ = false;
    std::uint64_t releases_ = 0;
    bool stopping_ = false;
    int connection_ = -1;
    std::vector<Upload> uploads_;
    std::thread thread_;
};

} // namespace quro::testing
