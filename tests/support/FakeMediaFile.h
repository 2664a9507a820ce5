// A large file for the fake server: answered with an ETag, byte ranges and If-Range as a media
// server does, its bytes computed from a seed (nothing held in memory), and its next answers
// scriptable: an error status, a connection cut after some bytes, or a stall at an offset.
#pragma once

#include "support/FakeQuroServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quro::testing {

class FakeMediaFile : public std::enable_shared_from_this<FakeMediaFile> {
public:
    /// One scripted answer. `status` 0 answers the file (200, or 206 for a range that still fits
    /// the file's ETag); another status answers it with a short text body.
    struct Step {
        int status = 0;
        /// Body bytes sent before the connection is cut; -1 sends the whole body.
        std::int64_t cutAfter = -1;
    };

    static std::shared_ptr<FakeMediaFile> make(std::int64_t size, std::uint64_t seed = 1);

    /// Answers GET `path` on `server`.
    void serveOn(FakeQuroServer& server, const std::string& path);

    /// The server's file changes: other bytes of the same size under another ETag.
    void change(std::uint64_t seed);
    std::string etag() const;
    std::int64_t size() const { return size_; }

    /// The next answers, one per request in order; afterwards every answer is whole.
    void script(std::vector<Step> steps);

    /// Every later answer that begins before byte `offset` of the file stops sending when it
    /// reaches it, until `release`; then its connection is cut. One that begins there or later
    /// (the continuation of a held answer, say) is sent whole.
    void holdAt(std::int64_t offset);
    /// Waits until an answer is stalled at the hold; false after `timeout`.
    bool waitUntilHeld(std::chrono::milliseconds timeout);
    void release();

    /// Body bytes sent in all answers so far.
    std::int64_t bytesSent() const;

    /// Bytes [offset, offset + count) of the current file.
    void fill(std::int64_t offset, char* out, std::size_t count) const;
    /// Whether `file` holds exactly the current file.
    bool matches(const std::filesystem::path& file) const;

private:
    FakeMediaFile(std::int64_t size, std::uint64_t seed) : size_(size), seed_(seed) {}

    void answer(const httplib::Request& request, httplib::Response& response);

    const std::int64_t size_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t seed_;
    std::deque<Step> steps_;
    std::int64_t holdAt_ = -1;
    bool held_ = false;
    bool released_ = false;
    std::int64_t bytesSent_ = 0;
};

} // namespace quro::testing
