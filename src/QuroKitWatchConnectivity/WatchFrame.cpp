/*
 * Converts WatchFrame values to and from their wire form. On the wire, a four-byte big-endian
 * length comes before a JSON body, and each payload value in that body carries a one-member tag.
 * Encoding tags each value, serializes the body and refuses bodies over kMaxWatchFrameBytes.
 * Decoding checks kind, id, expectsReply and payload, then untags each value, and reports every
 * defect as WatchFrameError. WatchFrameReader keeps one buffer plus a start offset: feed appends,
 * wanted says how many bytes finish the current prefix or body, and next cuts whole bodies off the
 * front.
 */
#include "QuroKitWatchConnectivity/WatchFrame.h"

#include "platform/Base64.h"
#include "platform/Json.h"

#include <cmath>

namespace quro {
namespace {

using json::Value;

// Indexed by the numeric value of WatchFrame::Kind in both directions, so its order must match the
// enum's: message is 0, ack is 4.
constexpr std::string_view kKinds[] = {"message", "reply", "context", "userInfo", "ack"};

// JSON has no NaN or infinity, so such doubles are refused here for both dates and reals.
Value finite(double number) {
    if (!std::isfinite(number))
        throw WatchFrameError("a number that is not finite cannot be sent");
    return number;
}

// The tag comes from the property-list kind and, for numbers, from the NumberObject kind. So a
// boolean goes out as {"bool": true} rather than as 1, and bytes go out as base64 text.
Value taggedValue(const PropertyListValue& value) {
    switch (value.kind()) {
    case PropertyListValue::Kind::text:
        return Value{{"text", *value.asText()}};
    case PropertyListValue::Kind::data: {
        const auto& data = *value.asData();
        return Value{{"data", platform::encodeBase64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))}};
    }
    case PropertyListValue::Kind::date:
        return Value{{"date", finite(value.asDate()->secondsSinceReferenceDate)}};
    case PropertyListValue::Kind::number: {
        const auto& number = *value.asNumber();
        switch (number.kind()) {
        case NumberObject::Kind::boolean:
            return Value{{"bool", number.boolValue()}};
        case NumberObject::Kind::integer:
            return Value{{"int", number.longLongValue()}};
        case NumberObject::Kind::real:
            return Value{{"real", finite(number.doubleValue())}};
        }
    }
    }
    throw WatchFrameError("unknown value kind");
}

[[noreturn]] void fail(const std::string& why) { throw WatchFrameError("malformed watch frame: " + why); }

// The inverse of taggedValue; key only feeds error text. The tag and the JSON type must agree, so
// {"int": 1.5} or {"text": 3} fails, while "date" and "real" accept any JSON number, such as 5.
PropertyListValue untagged(const std::string& key, const Value& tagged) {
    if (!tagged.is_object() || tagged.size() != 1)
        fail("value of \"" + key + "\" is not one tagged member");
    const auto member = tagged.begin();
    const std::string& tag = member.key();
    const Value& value = member.value();
    if (tag == "text" && value.is_string())
        return PropertyListValue(value.get<std::string>());
    if (tag == "data" && value.is_string()) {
        const auto bytes = platform::decodeBase64(value.get<std::string>());
        if (!bytes)
            fail("data of \"" + key + "\" is not canonical base64");
        return PropertyListValue(PropertyListValue::Data(bytes->begin(), bytes->end()));
    }
    if (tag == "date" && value.is_number())
        return PropertyListValue(platform::Date{value.get<double>()});
    if (tag == "bool" && value.is_boolean())
        return PropertyListValue(NumberObject(value.get<bool>()));
    // An unsigned JSON integer above INT64_MAX, such as 9223372036854775808, does not fit int64_t,
    // so it is refused instead of converted.
    if (tag == "int" && value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            fail("integer of \"" + key + "\" is out of range");
        return PropertyListValue(NumberObject(value.get<std::int64_t>()));
    }
    if (tag == "real" && value.is_number())
        return PropertyListValue(NumberObject(value.get<double>()));
    fail("value of \"" + key + "\" has an unknown tag or the wrong kind");
}

} // namespace

std::string encodeWatchFrameBody(const WatchFrame& frame) {
    // The kind is written by name. expectsReply is written only on messages, and payload on every
    // kind but ack, matching what decodeWatchFrameBody reads.
    Value body{{"kind", std::string(kKinds[static_cast<int>(frame.kind)])}, {"id", frame.id}};
    if (frame.kind == WatchFrame::Kind::message)
        body["expectsReply"] = frame.expectsReply;
    if (frame.kind != WatchFrame::Kind::ack) {
        Value payload = Value::object();
        for (const auto& [key, value] : frame.payload)
            payload[key] = taggedValue(value);
        body["payload"] = std::move(payload);
    }
    std::string text;
    try {
        text = json::serialize(body);
    } catch (const json::EncodingError& error) {
        throw WatchFrameError(error.what());
    }
    if (text.size() > kMaxWatchFrameBytes)
        throw WatchFrameError("watch frame too large: " + std::to_string(text.size()) + " bytes");
    return text;
}

std::string encodeWatchFrame(const WatchFrame& frame) {
    const std::string body = encodeWatchFrameBody(frame);
    const auto length = static_cast<std::uint32_t>(body.size());
    // Big-endian: a 300-byte body (0x12C) gets the prefix 00 00 01 2C.
    std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    return bytes + body;
}

WatchFrame decodeWatchFrameBody(std::string_view body) {
    if (body.size() > kMaxWatchFrameBytes)
        fail("too large");
    Value parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::DecodingError& error) {
        fail(error.what());
    }
    if (!parsed.is_object())
        fail("not an object");
    WatchFrame frame;
    const auto kind = parsed.find("kind");
    if (kind == parsed.end() || !kind->is_string())
        fail("no kind");
    bool known = false;
    for (std::size_t index = 0; index < std::size(kKinds); ++index)
        if (kind->get_ref<const std::string&>() == kKinds[index]) {
            frame.kind = static_cast<WatchFrame::Kind>(index);
            known = true;
        }
    if (!known)
        fail("unknown kind");
    const auto id = parsed.find("id");
    // Only a non-negative integer counts as an id; a negative or fractional id fails.
    if (id == parsed.end() || !id->is_number_unsigned())
        fail("no id");
    frame.id = id->get<std::uint64_t>();
    if (frame.kind == WatchFrame::Kind::message) {
        const auto expectsReply = parsed.find("expectsReply");
        // A missing expectsReply keeps the default false; the member is never read on other kinds.
        if (expectsReply != parsed.end()) {
            if (!expectsReply->is_boolean())
                fail("expectsReply is not a flag");
            frame.expectsReply = expectsReply->get<bool>();
        }
    }
    if (frame.kind == WatchFrame::Kind::ack)
        return frame;
    const auto payload = parsed.find("payload");
    if (payload == parsed.end() || !payload->is_object())
        fail("no payload object");
    // Any value that fails to untag throws, so a frame is either whole or not returned at all.
    for (const auto& [key, value] : payload->items())
        frame.payload.insert_or_assign(key, untagged(key, value));
    return frame;
}

namespace {

constexpr std::size_t kPrefixBytes = 4;
/// Memory a reader keeps between frames; anything above is given back.
constexpr std::size_t kKeptBytes = 64 * 1024;

// The bytes are read as unsigned so that 0x80 and above are not sign-extended; 00 00 01 2C gives
// 300.
std::size_t prefixLength(const char* bytes) {
    const auto* head = reinterpret_cast<const unsigned char*>(bytes);
    return (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) |
           std::size_t(head[3]);
}

} // namespace

void WatchFrameReader::feed(const char* bytes, std::size_t count) {
    if (failed_)
        return;
    // A fully consumed buffer is reset before appending, so start_ does not keep pointing past old
    // frames.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const std::size_t before = buffer_.size() - start_;
    buffer_.append(bytes, count);
    // Room for exactly the frame whose prefix just became whole, rather than doubling past it.
    if (before < kPrefixBytes && buffer_.size() - start_ >= kPrefixBytes) {
        // before < 4 and now ≥ 4 means this feed completed the prefix, so the length is read once
        // per frame. A length above the limit gets no reservation and is left for next to reject.
        const std::size_t length = prefixLength(buffer_.data() + start_);
        if (length <= kMaxWatchFrameBytes)
            buffer_.reserve(start_ + kPrefixBytes + length);
    }
}

// For example, with 2 bytes held it returns 2. With a prefix of 300 and 104 bytes held it returns
// 200. With all 304 held it returns 0 until next takes the frame.
std::size_t WatchFrameReader::wanted() const {
    if (failed_)
        return 0;
    const std::size_t have = buffer_.size() - start_;
    if (have < kPrefixBytes)
        return kPrefixBytes - have;
    const std::size_t length = prefixLength(buffer_.data() + start_);
    if (length > kMaxWatchFrameBytes)
        return 0;
    const std::size_t whole = kPrefixBytes + length;
    return have < whole ? whole - have : 0;
}

std::optional<std::string> WatchFrameReader::next() {
    if (failed_ || buffer_.size() - start_ < kPrefixBytes)
        return std::nullopt;
    const std::size_t length = prefixLength(buffer_.data() + start_);
    // Failure is permanent: the buffer's memory is released, and later feed and next calls do
    // nothing.
    if (length > kMaxWatchFrameBytes) {
        failed_ = true;
        std::string().swap(buffer_);
        start_ = 0;
        return std::nullopt;
    }
    if (buffer_.size() - start_ - kPrefixBytes < length)
        return std::nullopt;
    std::string body = buffer_.substr(start_ + kPrefixBytes, length);
    start_ += kPrefixBytes + length;
    // When nothing is left, the buffer is reset and its memory dropped if it grew beyond
    // kKeptBytes. Otherwise consumed bytes are erased only once start_ passes kKeptBytes, so a run
    // of small frames does not shift the rest every time.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
        if (buffer_.capacity() > kKeptBytes)
            std::string().swap(buffer_);
    } else if (start_ > kKeptBytes) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return body;
}

} // namespace quro
