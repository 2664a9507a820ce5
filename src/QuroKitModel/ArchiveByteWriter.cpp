/*
 * Appends an archive to one growing byte buffer: the magic and a version byte, then each value as
 * a tag and its payload. Counts and lengths are base-128 varints, and floating-point numbers are
 * their little-endian bits. `value` writes a whole tree recursively. The piece-wise calls let a
 * record write itself, with reserveCount and fillCount putting a member count ahead of members
 * that are counted only afterwards.
 */
#include "QuroKitModel/ArchiveByteWriter.h"

#include <bit>
#include <iterator>

namespace quro {

using namespace archive_format;

ArchiveByteWriter::ArchiveByteWriter() : bytes_(std::begin(kMagic), std::end(kMagic)) {
    bytes_.push_back(kFirstVersion);
}

void ArchiveByteWriter::longVarint(std::uint64_t value) {
    // Seven bits a byte, lowest first, the high bit marking that more follow: 300 becomes 0xAC
    // 0x02.
    while (value >= 0x80) {
        bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
}

template <class Bits> void ArchiveByteWriter::fixed(Bits bits) {
    // Byte i holds bits 8i to 8i+7, so the order is little-endian whatever the machine's own.
    for (std::size_t i = 0; i < sizeof bits; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void ArchiveByteWriter::integer(std::int64_t value) {
    byte(tagInteger);
    const auto number = static_cast<std::uint64_t>(value);
    // Zigzag: shift left and flip every bit for negatives, so small numbers of either sign stay
    // short: 0, -1, 1, -2 become 0, 1, 2, 3.
    varint((number << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

void ArchiveByteWriter::real(double value) {
    byte(tagReal);
    fixed(std::bit_cast<std::uint64_t>(value));
}

void ArchiveByteWriter::float32(float value) {
    byte(tagFloat);
    fixed(std::bit_cast<std::uint32_t>(value));
}

void ArchiveByteWriter::dictionaryTag() {
    // Remembered so that finish marks the archive with the dictionary version, the only one in
    // which ArchiveTape's reader accepts tag 9.
    wroteDictionary_ = true;
    byte(tagDictionary);
}

std::size_t ArchiveByteWriter::reserveCount() {
    // One byte holds any count below 128, which is every record's.
    bytes_.push_back(0);
    return bytes_.size() - 1;
}

void ArchiveByteWriter::fillCount(std::size_t at, std::uint64_t count) {
    // Ten base-128 digits cover any 64-bit count.
    std::uint8_t digits[10];
    std::size_t length = 0;
    do {
        digits[length++] = static_cast<std::uint8_t>((count & 0x7F) | (count >= 0x80 ? 0x80 : 0));
        count >>= 7;
    } while (count != 0);
    bytes_[at] = digits[0];
    // A count of 200 is 0xC8 0x01: the first byte replaces the placeholder and the second is
    // inserted after it, moving the members written since.
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at) + 1, digits + 1, digits + length);
}

void ArchiveByteWriter::value(const ArchiveValue& value) {
    switch (value.kind()) {
    case ArchiveValue::Kind::nil:
        byte(tagNil);
        break;
    case ArchiveValue::Kind::string:
        byte(tagString);
        text(*value.asString());
        break;
    case ArchiveValue::Kind::boolean:
        byte(*value.asBool() ? tagTrue : tagFalse);
        break;
    case ArchiveValue::Kind::integer:
        integer(*value.asInteger());
        break;
    case ArchiveValue::Kind::real:
        real(*value.asReal());
        break;
    case ArchiveValue::Kind::float32:
        float32(*value.asFloat());
        break;
    case ArchiveValue::Kind::array:
        byte(tagArray);
        varint(value.asArray()->size());
        for (const auto& element : *value.asArray())
            this->value(element);
        break;
    case ArchiveValue::Kind::object: {
        const ArchiveObject& object = *value.asObject();
        byte(tagObject);
        text(object.className);
        varint(object.members.size());
        for (const auto& [key, member] : object.members) {
            text(key);
            this->value(member);
        }
        break;
    }
    case ArchiveValue::Kind::dictionary:
        dictionaryTag();
        varint(value.asDictionary()->size());
        for (const auto& [key, entry] : *value.asDictionary()) {
            text(key);
            this->value(entry);
        }
        break;
    }
}

ArchiveBytes ArchiveByteWriter::finish() && {
    if (wroteDictionary_)
        bytes_[sizeof kMagic] = kDictionaryVersion;
    // Moving the buffer out is why finish needs an rvalue writer.
    return std::move(bytes_);
}

} // namespace quro
