/*
 * Tests the watch wire format: a frame body is a JSON object with a kind, an id, an optional
 * expectsReply flag and a payload whose values are each tagged with their kind. encodeWatchFrame
 * puts a four-byte big-endian length in front of a body, and WatchFrameReader cuts such a stream
 * back into bodies, however the bytes arrive. Bad bodies and unwritable numbers raise
 * WatchFrameError, and a length above kMaxWatchFrameBytes makes the reader fail for good.
 */
#include "QuroKitWatchConnectivity/WatchFrame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quro {
namespace {

// Every value kind appears once, including a newline in text, bytes at both ends of the byte range
// and a fractional date, so each tag is checked for a clean round trip.
TEST(WatchFrame, EveryKindAndValueKindReadsBackAsWritten) {
    const PropertyListDictionary payload{
        {"text", "line\nbreak"},
        {"data", PropertyListValue::Data{0, 1, 254, 255}},
        {"date", platform::Date{800000000.5}},
        {"flag", NumberObject(true)},
        {"int", NumberObject(std::int64_t{-42})},
        {"real", NumberObject(2.5)},
    };
    for (const auto kind : {WatchFrame::Kind::message, WatchFrame::Kind::reply, WatchFrame::Kind::context,
                            WatchFrame::Kind::userInfo}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Only message frames are sent with expectsReply set, which checks that the flag comes
        // back as written either way.
        const WatchFrame frame{kind, 7, kind == WatchFrame::Kind::message, payload};
        EXPECT_EQ(decodeWatchFrameBody(encodeWatchFrameBody(frame)), frame);
    }
    // An ack carries only its id and an empty payload.
    const WatchFrame ack{WatchFrame::Kind::ack, 9, false, {}};
    EXPECT_EQ(decodeWatchFrameBody(encodeWatchFrameBody(ack)), ack);
}

TEST(WatchFrame, DatesStayDatesAndDataStaysData) {
    // The message reader insists on a date under "timestamp": a number must not pass for one.
    const auto frame = decodeWatchFrameBody(
        R"({"kind":"message","id":1,"payload":{"timestamp":{"real":5},"playbackData":{"text":"e30="}}})");
    // A value tagged "real" stays a number, and a string under the "text" tag stays text even
    // though it looks like base64, because only the tag decides the kind.
    EXPECT_EQ(frame.payload.at("timestamp").kind(), PropertyListValue::Kind::number);
    EXPECT_EQ(frame.payload.at("playbackData").kind(), PropertyListValue::Kind::text);
}

// Each body breaks exactly one rule: JSON syntax, top-level shape, kind, id, payload, value
// tagging, base64 form, integer range, flag type or nesting depth.
TEST(WatchFrame, MalformedBodiesAreRefused) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"unknown kind", R"({"kind":"shout","id":1,"payload":{}})"},
        {"no id", R"({"kind":"message","payload":{}})"},
        {"negative id", R"({"kind":"message","id":-1,"payload":{}})"},
        {"no payload", R"({"kind":"message","id":1})"},
        {"payload not an object", R"({"kind":"message","id":1,"payload":[]})"},
        {"untagged value", R"({"kind":"message","id":1,"payload":{"command":"getCredentials"}})"},
        {"two tags", R"({"kind":"message","id":1,"payload":{"a":{"text":"x","date":1}}})"},
        {"unknown tag", R"({"kind":"message","id":1,"payload":{"a":{"blob":"x"}}})"},
        {"tag of the wrong kind", R"({"kind":"message","id":1,"payload":{"a":{"date":"today"}}})"},
        {"base64 not canonical", R"({"kind":"message","id":1,"payload":{"a":{"data":"e30"}}})"},
        {"base64 with junk", R"({"kind":"message","id":1,"payload":{"a":{"data":"e3!0="}}})"},
        {"integer out of range", R"({"kind":"message","id":1,"payload":{"a":{"int":18446744073709551615}}})"},
        {"expectsReply not a flag", R"({"kind":"message","id":1,"expectsReply":1,"payload":{}})"},
        {"nested too deep", std::string(300, '[') + std::string(300, ']')},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Every refusal must be a WatchFrameError and not some other exception, so callers can
        // catch a single type.
        EXPECT_THROW(decodeWatchFrameBody(test.body), WatchFrameError);
    }
}

// JSON has no NaN or infinity, so encoding must throw instead of writing a body that cannot be
// read back.
TEST(WatchFrame, NumbersJsonCannotCarryAreNotWritten) {
    const WatchFrame frame{WatchFrame::Kind::message, 1, false, {{"a", NumberObject(std::nan(""))}}};
    EXPECT_THROW(encodeWatchFrameBody(frame), WatchFrameError);
    const WatchFrame date{WatchFrame::Kind::message, 1, false, {{"a", platform::Date{INFINITY}}}};
    EXPECT_THROW(encodeWatchFrameBody(date), WatchFrameError);
}

// Feeding one byte at a time checks that the reader waits across its length prefix and body, and
// the inner loop drains every frame that is complete.
TEST(WatchFrameReader, CutsFramesFedByteByByte) {
    const WatchFrame first{WatchFrame::Kind::context, 0, false, {{"a", "1"}}};
    const WatchFrame second{WatchFrame::Kind::ack, 3, false, {}};
    const std::string bytes = encodeWatchFrame(first) + encodeWatchFrame(second);
    WatchFrameReader reader;
    std::vector<WatchFrame> frames;
    for (const char byte : bytes) {
        reader.feed(&byte, 1);
        while (auto body = reader.next())
            frames.push_back(decodeWatchFrameBody(*body));
    }
    EXPECT_EQ(frames, (std::vector<WatchFrame>{first, second}));
}

// Reading only as much as the reader wants keeps it from holding more than one frame, and a large
// frame's buffer must shrink once the frame is taken.
TEST(WatchFrameReader, ReadingWhatItWantsHoldsOneFrameAndGivesLargeOnesBack) {
    const std::vector<WatchFrame> sent = {
        {WatchFrame::Kind::message, 1, false, {{"small", "1"}}},
        {WatchFrame::Kind::message, 2, false, {{"large", std::string(1 << 20, 'x')}}},
        {WatchFrame::Kind::ack, 3, false, {}},
    };
    std::string stream;
    for (const auto& frame : sent)
        stream += encodeWatchFrame(frame);
    const std::size_t largest = encodeWatchFrame(sent[1]).size();
    WatchFrameReader reader;
    std::vector<WatchFrame> frames;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        // The 4096 cap keeps reads small. On the last read, offset may pass the end of the stream,
        // which only ends the loop.
        const std::size_t take = std::min<std::size_t>(reader.wanted(), 4096);
        ASSERT_GT(take, 0u);
        reader.feed(stream.data() + offset, std::min(take, stream.size() - offset));
        offset += take;
        // Even with the 1 MiB frame in flight, no more than the largest encoded frame may be held.
        EXPECT_LE(reader.held(), largest);
        while (auto body = reader.next()) {
            frames.push_back(decodeWatchFrameBody(*body));
            EXPECT_LE(reader.held(), 64u * 1024) << "memory of a taken frame is given back";
        }
    }
    EXPECT_EQ(frames, sent);
}

// A length one above the limit fails the reader at once, and afterwards it wants nothing and
// yields nothing, even for a valid frame.
TEST(WatchFrameReader, ALengthBeyondTheLimitFailsTheStreamForGood) {
    WatchFrameReader reader;
    const std::uint32_t length = kMaxWatchFrameBytes + 1;
    // The length prefix is big-endian: its most significant byte comes first.
    const char head[] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    reader.feed(head, 4);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.wanted(), 0u);
    const std::string good = encodeWatchFrame(WatchFrame{WatchFrame::Kind::ack, 1, false, {}});
    reader.feed(good.data(), good.size());
    EXPECT_FALSE(reader.next());
}

} // namespace
} // namespace quro
