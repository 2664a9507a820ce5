// One frame of the watch socket, and the byte form both ends write.
//
// Bytes: a 4-byte big-endian length, then that many bytes of UTF-8 JSON:
//   {"kind": "message"|"reply"|"context"|"userInfo"|"ack", "id": <unsigned>, "expectsReply": <bool>,
//    "payload": {<key>: <tagged value>, ...}}
// A tagged value is an object with exactly one member saying its kind, so a date never reads as a
// number and data never as text: {"text": "..."}, {"data": "<base64>"}, {"date": <seconds since
// 2001>}, {"bool": b}, {"int": n}, {"real": x}.
//
// "id" numbers a message (its reply carries the same id) and a user-info transfer (its ack carries
// the same id); "expectsReply" is only read on messages; "payload" is absent on acks.
//
// Plain values and free functions: any thread.
#pragma once

#include "QuroKitWatchConnectivity/PropertyListValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quro {

struct WatchFrame {
    enum class Kind { message, reply, context, userInfo, ack };

    Kind kind = Kind::message;
    std::uint64_t id = 0;
    bool expectsReply = false;
    PropertyListDictionary payload;

    bool operator==(const WatchFrame&) const = default;
};

/// The largest JSON body either end accepts or writes. A credentials payload or a playback state
/// with a long queue stays far below it.
inline constexpr std::size_t kMaxWatchFrameBytes = 4 * 1024 * 1024;

class WatchFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The JSON body of a frame. Throws WatchFrameError for a value JSON cannot carry (a non-finite
/// number or date, text that is not UTF-8) or a body beyond kMaxWatchFrameBytes.
std::string encodeWatchFrameBody(const WatchFrame& frame);

/// Length prefix and body.
std::string encodeWatchFrame(const WatchFrame& frame);

/// Reads a body strictly: unknown kinds, untagged or doubly tagged values, base64 that is not
/// canonical, a missing "id" or a payload that is not an object all throw WatchFrameError. Never
/// anything else, whatever the bytes.
WatchFrame decodeWatchFrameBody(std::string_view body);

/// Cuts a byte stream into frame bodies. Feed what the socket gave, then take bodies while there
/// are whole ones. A length beyond kMaxWatchFrameBytes makes the reader `failed` for good: the
/// stream cannot be trusted past it, and its owner closes the connection.
///
/// A reader fed no more than `wanted` bytes at a time, and emptied with `next` after each feed,
/// holds at most one frame; its memory beyond a small buffer is given back once a frame is taken.
class WatchFrameReader {
public:
    void feed(const char* bytes, std::size_t count);
    /// The next whole body, or none until more bytes arrive (or after failure).
    std::optional<std::string> next();
    bool failed() const { return failed_; }
    /// The bytes that complete the current length prefix or body; 0 while a whole frame waits
    /// for `next`, or after failure.
    std::size_t wanted() const;
    /// The bytes the reader holds memory for.
    std::size_t held() const { return buffer_.capacity(); }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool failed_ = false;
};

} // namespace quro
