/*
 * Encodes and decodes the cast channel message by hand in protobuf wire format, and splits a byte
 * stream into length-prefixed frames. `encode` writes fields 1 to 5 in order, then the payload as
 * field 6 or 7 by `payloadType`. `decode` walks keys with `Reader`, which never reads past its
 * view, notes which required fields appeared, and checks them and UTF-8 through GLib only after
 * the loop. `CastFrameReader` buffers partial input across `append` calls, decodes each whole
 * frame and stays failed after the first bad one.
 */
#include "platform/CastMessage.h"

#include <glib.h>

namespace quro::platform {
namespace {

// Wire types 3 and 4 (groups) are left out, so `decode` reaches its refusing branch for them.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Base-128, low bits first: seven bits per byte, with the high bit set on every byte but the last.
// Example: 300 becomes 0xAC 0x02.
void putVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The key is the field number shifted left by 3 with wire type 2; field 2 gives key 0x12, then the
// length varint, then the bytes.
void putString(std::string& out, std::uint32_t field, std::string_view text) {
    putVarint(out, (field << 3) | kLengthDelimited);
    putVarint(out, text.size());
    out.append(text);
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool atEnd() const { return position_ == bytes_.size(); }

    // Reads at most ten bytes (shifts 0 through 63); running out of input, or a tenth byte that
    // still has its continuation bit set, gives none.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (position_ == bytes_.size())
                return std::nullopt;
            const auto byte = static_cast<unsigned char>(bytes_[position_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }

    std::optional<std::string_view> lengthDelimited() {
        const auto length = varint();
        // The length is compared with the bytes left rather than added to `position_`, so a huge
        // declared length cannot wrap the position.
        if (!length || *length > bytes_.size() - position_)
            return std::nullopt;
        const auto view = bytes_.substr(position_, static_cast<std::size_t>(*length));
        position_ += view.size();
        return view;
    }

    bool skip(std::size_t count) {
        if (count > bytes_.size() - position_)
            return false;
        position_ += count;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

bool isUtf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

} // namespace

// Every field is written, even empty strings, because `decode` requires fields 1 to 5 and the
// payload field matching the type.
std::string CastMessage::encode() const {
    std::string out;
    putVarint(out, (1u << 3) | kVarint);
    putVarint(out, 0);
    putString(out, 2, sourceId);
    putString(out, 3, destinationId);
    putString(out, 4, ns);
    putVarint(out, (5u << 3) | kVarint);
    putVarint(out, static_cast<std::uint64_t>(payloadType));
    putString(out, payloadType == PayloadType::text ? 6 : 7, payload);
    return out;
}

std::optional<CastMessage> CastMessage::decode(std::string_view bytes) {
    CastMessage message;
    bool hasVersion = false, hasSource = false, hasDestination = false, hasNamespace = false, hasType = false;
    std::optional<std::string_view> text, binary;
    Reader reader(bytes);
    while (!reader.atEnd()) {
        const auto key = reader.varint();
        // Field number 0 is invalid in protobuf and 0x1fffffff is its largest, so keys outside
        // that range are refused.
        if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff)
            return std::nullopt;
        const auto field = static_cast<std::uint32_t>(*key >> 3);
        const auto wireType = static_cast<std::uint32_t>(*key & 7);
        if (wireType == kVarint) {
            const auto value = reader.varint();
            if (!value)
                return std::nullopt;
            // Varint fields other than 1 and 5 are read and dropped; the range checks keep the
            // cast to `PayloadType` within its two values.
            if (field == 1) {
                if (*value != 0)
                    return std::nullopt;
                hasVersion = true;
            } else if (field == 5) {
                if (*value > 1)
                    return std::nullopt;
                message.payloadType = static_cast<PayloadType>(*value);
                hasType = true;
            }
        } else if (wireType == kLengthDelimited) {
            const auto value = reader.lengthDelimited();
            if (!value)
                return std::nullopt;
            switch (field) {
            case 2: message.sourceId = std::string(*value); hasSource = true; break;
            case 3: message.destinationId = std::string(*value); hasDestination = true; break;
            case 4: message.ns = std::string(*value); hasNamespace = true; break;
            // Payloads stay views into `bytes`; a repeated field overwrites the earlier one, and
            // the one not matching the type is ignored.
            case 6: text = *value; break;
            case 7: binary = *value; break;
            default: break;
            }
        } else if (wireType == kFixed64) {
            if (!reader.skip(8))
                return std::nullopt;
        } else if (wireType == kFixed32) {
            if (!reader.skip(4))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Checked only after the loop because fields may arrive in any order, including the payload
    // before its type.
    if (!hasVersion || !hasSource || !hasDestination || !hasNamespace || !hasType)
        return std::nullopt;
    if (!isUtf8(message.sourceId) || !isUtf8(message.destinationId) || !isUtf8(message.ns))
        return std::nullopt;
    const auto& payload = message.payloadType == PayloadType::text ? text : binary;
    if (!payload)
        return std::nullopt;
    if (message.payloadType == PayloadType::text && !isUtf8(*payload))
        return std::nullopt;
    message.payload = std::string(*payload);
    return message;
}

// The length prefix is the body size, big-endian: a 300-byte body gets 00 00 01 2C.
std::optional<std::string> encodeCastFrame(const CastMessage& message) {
    const auto body = message.encode();
    if (body.size() > kMaxCastFrameSize)
        return std::nullopt;
    std::string frame;
    frame.reserve(4 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    frame += body;
    return frame;
}

// Frames are consumed by advancing `offset`; a trailing partial frame stays in `buffer_` for the
// next call, and the consumed bytes are erased once at the end. Messages decoded before a failure
// stay in `messages`.
bool CastFrameReader::append(std::string_view bytes, std::vector<CastMessage>& messages) {
    if (failed_)
        return false;
    buffer_.append(bytes);
    std::size_t offset = 0;
    while (buffer_.size() - offset >= 4) {
        std::uint32_t length = 0;
        for (int index = 0; index < 4; ++index)
            length = (length << 8) | static_cast<unsigned char>(buffer_[offset + index]);
        // Checked before waiting for the body, so an oversized length fails at once instead of
        // buffering up to it.
        if (length > kMaxCastFrameSize) {
            failed_ = true;
            tooLarge_ = true;
            break;
        }
        // The body is not complete yet; the bytes from `offset` are kept.
        if (buffer_.size() - offset - 4 < length)
            break;
        auto message = CastMessage::decode(std::string_view(buffer_).substr(offset + 4, length));
        if (!message) {
            failed_ = true;
            break;
        }
        messages.push_back(std::move(*message));
        offset += 4 + length;
    }
    // On failure the buffer is dropped, and every later call returns false at its first check.
    if (failed_) {
        buffer_.clear();
        return false;
    }
    buffer_.erase(0, offset);
    return true;
}

} // namespace quro::platform
