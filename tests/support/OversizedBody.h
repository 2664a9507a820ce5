// A body longer than the client takes, served in chunks of 64 KiB, with or without announcing its
// length: records what the server wrote and whether the client dropped the connection first.
#pragma once

#include "support/FakeQuroServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quro::testing {

struct OversizedBody {
    std::uint64_t total = 0;
    /// Announce `total` as Content-Length; otherwise send it chunked.
    bool announced = false;

    std::atomic<std::uint64_t> written{0};
    /// A write failed: the client closed the connection before the end.
    std::atomic<bool> dropped{false};
    /// The whole body was written.
    std::atomic<bool> finished{false};
};

/// Answers GET `path` with `body`.
inline void routeOversizedBody(FakeQuroServer& server, const std::string& path, std::shared_ptr<OversizedBody> body) {
    server.routeHandler("GET", path, [body](const httplib::Request&, httplib::Response& response) {
        auto provide = [body](std::size_t offset, httplib::DataSink& sink) {
            constexpr std::uint64_t kChunk = 64 << 10;
            if (offset >= body->total) {
                body->finished = true;
                sink.done();
                return true;
            }
            const std::string chunk(static_cast<std::size_t>(std::min(kChunk, body->total - offset)), '\x5a');
            if (!sink.write(chunk.data(), chunk.size())) {
                body->dropped = true;
                return false;
            }
            if ((body->written += chunk.size()) == body->total)
                body->finished = true;
            return true;
        };
        // Newer servers find the closed connection themselves and stop without asking for the
        // next chunk; they then report the body as not sent.
        auto released = [body](bool sent) {
            if (!sent && !body->finished)
                body->dropped = true;
        };
        if (body->announced)
            response.set_content_provider(static_cast<std::size_t>(body->total), "application/octet-stream",
                                          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return provide(offset, sink);
                                          },
                                          released);
        else
            response.set_chunked_content_provider("application/octet-stream", provide, released);
    });
}

} // namespace quro::testing
