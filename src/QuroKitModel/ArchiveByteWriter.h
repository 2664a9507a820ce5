// Writes the byte form of an archive (ArchiveValue.h), whole from a tree or piece by piece, so
// that a record can be archived straight into bytes without a tree in between.
#pragma once

#include "QuroKitModel/ArchiveValue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quro {

namespace archive_format {

inline constexpr std::uint8_t kMagic[] = {'Q', 'K', 'A'};
inline constexpr std::uint8_t kFirstVersion = 1;
// The first version with dictionaries.
inline constexpr std::uint8_t kDictionaryVersion = 2;

enum Tag : std::uint8_t {
    tagNil = 0x00,
    tagString = 0x01,
    tagFalse = 0x02,
    tagTrue = 0x03,
    tagInteger = 0x04,
    tagReal = 0x05,
    tagFloat = 0x06,
    tagArray = 0x07,
    tagObject = 0x08,
    tagDictionary = 0x09,
};

} // namespace archive_format

class ArchiveByteWriter {
public:
    /// Starts an archive: the magic and the first version, raised by `finish` when needed.
    ArchiveByteWriter();

    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void varint(std::uint64_t value) {
        // Keys, counts and most lengths take one byte.
        if (value < 0x80)
            bytes_.push_back(static_cast<std::uint8_t>(value));
        else
            longVarint(value);
    }
    void text(std::string_view value) {
        varint(value.size());
        // As bytes, so that the copy is one block move rather than a conversion per character.
        const auto* first = reinterpret_cast<const std::uint8_t*>(value.data());
        bytes_.insert(bytes_.end(), first, first + value.size());
    }
    void integer(std::int64_t value);
    void real(double value);
    void float32(float value);
    void value(const ArchiveValue& value);
    /// The tag of a dictionary; its count and entries follow.
    void dictionaryTag();

    /// Where the count of an object's members goes, before its members are written.
    std::size_t reserveCount();
    /// Puts the count at the place `reserveCount` answered, once the members are written.
    void fillCount(std::size_t at, std::uint64_t count);

    /// The archive, of the lowest version that holds what was written.
    ArchiveBytes finish() &&;

private:
    template <class Bits> void fixed(Bits bits);
    void longVarint(std::uint64_t value);

    ArchiveBytes bytes_;
    bool wroteDictionary_ = false;
};

} // namespace quro
