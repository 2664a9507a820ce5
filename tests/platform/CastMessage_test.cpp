/*
 * Checks the Cast message codec and the length-framed reader built on it. The tests cover round
 * trips of every field, refusal of malformed bytes, skipping of unknown fields, and reassembly of
 * frames fed one byte at a time. They also check that a reader stays failed after a bad frame and
 * that a frame past the size limit is never written.
 */
#include "platform/CastMessage.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

CastMessage sample() {
    return {"sender-0", "receiver-0", "urn:x-cast:com.google.cast.receiver", CastMessage::PayloadType::text,
            R"({"type":"GET_STATUS","requestId":1})"};
}

TEST(CastMessage, EncodesAndDecodesEveryField) {
    auto message = sample();
    EXPECT_EQ(CastMessage::decode(message.encode()), message);
    message.payloadType = CastMessage::PayloadType::binary;
    // These three bytes include a NUL and 0xff, which a binary payload must keep byte for byte,
    // whereas a text payload must be UTF-8.
    message.payload = std::string("\x00\xff\x01", 3);
    EXPECT_EQ(CastMessage::decode(message.encode()), message);
}

TEST(CastMessage, RefusesMalformedBytes) {
    const auto good = sample().encode();
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 3)},
        {"length past the end", std::string("\x12\x7f", 2) + "abc"},
        {"unterminated varint", std::string(11, '\xff')},
        {"group wire type", std::string("\x0b", 1)},
        {"field number zero", std::string("\x02\x00", 2)},
        {"unknown protocol version", std::string("\x08\x05", 2) + good.substr(2)},
        {"missing namespace", [] {
             auto m = sample();
             auto bytes = m.encode();
             const auto at = bytes.find(m.ns);
             // Cuts the namespace string and the two bytes in front of it out of a good encoding,
             // so the message lacks that field.
             return bytes.substr(0, at - 2) + bytes.substr(at + m.ns.size());
         }()},
        {"text payload not UTF-8", [] {
             auto m = sample();
             m.payload = "\xc3\x28";
             return m.encode();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CastMessage::decode(c.bytes).has_value());
    }
}

TEST(CastMessage, SkipsUnknownFields) {
    // The two unrecognised fields appended after a valid encoding must be passed over, leaving a
    // message equal to the sample.
    const auto bytes = sample().encode() + std::string("\x48\x01", 2) + std::string("\x55\x01\x02\x03\x04", 5);
    EXPECT_EQ(CastMessage::decode(bytes), sample());
}

TEST(CastFrameReader, SplitsFramesAcrossReads) {
    const auto frame = *encodeCastFrame(sample());
    const auto stream = frame + frame;
    CastFrameReader reader;
    std::vector<CastMessage> messages;
    // Feeding one byte per append forces the reader to hold partial frames between calls, and each
    // append must still succeed.
    for (char byte : stream)
        ASSERT_TRUE(reader.append(std::string_view(&byte, 1), messages));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], sample());
}

TEST(CastFrameReader, FailsForGoodOnAnOversizedOrUndecodableFrame) {
    const std::pair<std::string, bool> cases[] = {
        {std::string("\x00\x01\x00\x01", 4), true},
        {std::string("\x00\x00\x00\x02\xff\xff", 6), false},
    };
    for (const auto& [stream, tooLarge] : cases) {
        CastFrameReader reader;
        std::vector<CastMessage> messages;
        EXPECT_FALSE(reader.append(stream, messages));
        // A good frame after the failure is still refused and yields nothing, so one bad frame
        // ends the stream for good. tooLarge tells which of the two failures happened.
        EXPECT_FALSE(reader.append(*encodeCastFrame(sample()), messages));
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(reader.tooLarge(), tooLarge);
    }
}

TEST(CastFrameReader, RefusesToWriteAnOversizedFrame) {
    auto message = sample();
    // A payload of kMaxCastFrameSize bytes, together with the other fields, already exceeds the
    // limit.
    message.payload.assign(kMaxCastFrameSize, 'a');
    EXPECT_FALSE(encodeCastFrame(message).has_value());
}

} // namespace
} // namespace quro::platform
