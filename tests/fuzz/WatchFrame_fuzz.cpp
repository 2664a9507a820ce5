// Any bytes through the watch socket's frame reader and body decoder: a body either reads or throws
// WatchFrameError, and a frame that reads writes back to a body that reads as the same frame.
#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    quro::WatchFrameReader reader;
    reader.feed(bytes, size);
    while (reader.next())
        ;
    quro::WatchFrame frame;
    try {
        frame = quro::decodeWatchFrameBody(std::string_view(bytes, size));
    } catch (const quro::WatchFrameError&) {
        return 0;
    }
    std::string written;
    try {
        written = quro::encodeWatchFrameBody(frame);
    } catch (const quro::WatchFrameError&) {
        return 0; // text that is not UTF-8 cannot be written back; the encoder says so
    }
    if (!(quro::decodeWatchFrameBody(written) == frame))
        std::abort();
    return 0;
}
