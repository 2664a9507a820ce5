// The channel message of the cast protocol and its framing on the wire.
//
// A receiver and its senders exchange frames: a 4-byte big-endian length, then that many bytes of
// one protobuf-encoded message with these fields (proto2):
//     1 protocol_version (enum, 0)   2 source_id (string)   3 destination_id (string)
//     4 namespace (string)           5 payload_type (enum: 0 text, 1 binary)
//     6 payload_utf8 (string)        7 payload_binary (bytes)
// The few fields are coded here by hand. Decoding is strict and bounded: it reads only within the
// given bytes, skips unknown fields of the four plain wire types, and refuses groups, truncated or
// overlong values, missing required fields and text that is not UTF-8. Nothing here throws.
//
// Pure functions and a value type: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::platform {

struct CastMessage {
    enum class PayloadType { text = 0, binary = 1 };

    std::string sourceId;
    std::string destinationId;
    std::string ns;
    PayloadType payloadType = PayloadType::text;
    /// The text payload (payload_utf8) or the binary one (payload_binary), by `payloadType`.
    std::string payload;

    bool operator==(const CastMessage&) const = default;

    /// The protobuf bytes (no length prefix).
    std::string encode() const;

    /// The message of `bytes`, or none when they are not a well-formed message.
    static std::optional<CastMessage> decode(std::string_view bytes);
};

/// The largest frame body accepted or sent; receivers keep their messages well below it.
inline constexpr std::size_t kMaxCastFrameSize = 64 * 1024;

/// The length prefix and the message's bytes; none when the message exceeds `kMaxCastFrameSize`.
std::optional<std::string> encodeCastFrame(const CastMessage& message);

/// Splits a byte stream into messages. After the first bad frame (a length over the bound, or a
/// body that does not decode) it stays failed: the connection must end.
class CastFrameReader {
public:
    /// Appends bytes and moves every whole frame now complete into `messages`. Answers false once
    /// the stream is bad.
    bool append(std::string_view bytes, std::vector<CastMessage>& messages);

    bool failed() const { return failed_; }
    /// The failure was a length over the bound.
    bool tooLarge() const { return tooLarge_; }

private:
    std::string buffer_;
    bool failed_ = false;
    bool tooLarge_ = false;
};

} // namespace quro::platform
