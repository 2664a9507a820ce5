#include "QuroKitModel/ArchiveValue.h"

#include "QuroKitModel/ArchiveByteWriter.h"
#include "QuroKitModel/Utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quro {

namespace {

using namespace archive_format;

// Every read checks the bytes left first; a failed read leaves `ok_` false for good.
class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> bytes, bool readsDictionaries)
        : bytes_(bytes)
        , readsDictionaries_(readsDictionaries) {}

    bool atEnd() const { return position_ == bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - position_; }

    std::optional<std::uint8_t> byte() {
        if (remaining() < 1)
            return std::nullopt;
        return bytes_[position_++];
    }

    std::optional<std::uint64_t> varint() {
        std::uint64_t result = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            auto next = byte();
            if (!next)
                return std::nullopt;
            // The tenth byte may only carry the top bit of the number.
            if (shift == 63 && *next > 1)
                return std::nullopt;
            result |= static_cast<std::uint64_t>(*next & 0x7F) << shift;
            if (!(*next & 0x80))
                return result;
        }
        return std::nullopt;
    }

    std::optional<std::string> text() {
        auto length = varint();
        if (!length || *length > remaining())
            return std::nullopt;
        std::string result(reinterpret_cast<const char*>(bytes_.data() + position_), *length);
        position_ += *length;
        if (!isValidUtf8(result))
            return std::nullopt;
        return result;
    }

    template <class Bits> std::optional<Bits> fixed() {
        if (remaining() < sizeof(Bits))
            return std::nullopt;
        Bits bits = 0;
        for (std::size_t i = 0; i < sizeof(Bits); ++i)
            bits |= static_cast<Bits>(bytes_[position_ + i]) << (8 * i);
        position_ += sizeof(Bits);
        return bits;
    }

    std::optional<ArchiveValue> value(std::size_t depth) {
        auto tag = byte();
        if (!tag)
            return std::nullopt;
        switch (*tag) {
        case tagNil:
            return ArchiveValue();
        case tagString: {
            auto content = text();
            if (!content)
                return std::nullopt;
            return ArchiveValue::string(std::move(*content));
        }
        case tagFalse:
            return ArchiveValue::boolean(false);
        case tagTrue:
            return ArchiveValue::boolean(true);
        case tagInteger: {
            auto zigzag = varint();
            if (!zigzag)
                return std::nullopt;
            const std::uint64_t magnitude = *zigzag >> 1;
            return ArchiveValue::integer(static_cast<std::int64_t>((*zigzag & 1) ? ~magnitude : magnitude));
        }
        case tagReal: {
            auto bits = fixed<std::uint64_t>();
            if (!bits)
                return std::nullopt;
            return ArchiveValue::real(std::bit_cast<double>(*bits));
        }
        case tagFloat: {
            auto bits = fixed<std::uint32_t>();
            if (!bits)
                return std::nullopt;
            return ArchiveValue::float32(std::bit_cast<float>(*bits));
        }
        case tagArray:
            return array(depth);
        case tagObject:
            return object(depth);
        case tagDictionary:
            if (!readsDictionaries_)
                return std::nullopt;
            return dictionary(depth);
        default:
            return std::nullopt;
        }
    }

private:
    std::optional<ArchiveValue> array(std::size_t depth) {
        if (depth >= maximumArchiveDepth)
            return std::nullopt;
        auto count = varint();
        // Every element takes at least one byte.
        if (!count || *count > remaining())
            return std::nullopt;
        ArchiveValue::Array elements;
        elements.reserve(*count);
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto element = value(depth + 1);
            if (!element || element->isNil())
                return std::nullopt;
            elements.push_back(std::move(*element));
        }
        return ArchiveValue::array(std::move(elements));
    }

    std::optional<ArchiveValue> object(std::size_t depth) {
        if (depth >= maximumArchiveDepth)
            return std::nullopt;
        auto className = text();
        auto count = className ? varint() : std::nullopt;
        // Every member takes at least two bytes: its key's length and its value's tag.
        if (!count || *count > remaining() / 2)
            return std::nullopt;
        ArchiveObject result{std::move(*className), {}};
        result.members.reserve(*count);
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto key = text();
            auto member = key ? value(depth + 1) : std::nullopt;
            if (!member)
                return std::nullopt;
            result.members.emplace_back(std::move(*key), std::move(*member));
        }
        // Duplicate keys, found by sorting views of them rather than copying each into a set.
        std::vector<std::string_view> keys;
        keys.reserve(result.members.size());
        for (const auto& member : result.members)
            keys.emplace_back(member.first);
        // By length first: most keys differ in length, and those compare without reading them.
        std::sort(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
            return std::nullopt;
        return ArchiveValue::object(std::move(result));
    }

    std::optional<ArchiveValue> dictionary(std::size_t depth) {
        if (depth >= maximumArchiveDepth)
            return std::nullopt;
        auto count = varint();
        // Every entry takes at least two bytes: its key's length and its value's tag.
        if (!count || *count > remaining() / 2)
            return std::nullopt;
        ArchiveValue::Dictionary entries;
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto key = text();
            if (!key || entries.contains(*key))
                return std::nullopt;
            auto entry = value(depth + 1);
            if (!entry || entry->isNil())
                return std::nullopt;
            entries.emplace(std::move(*key), std::move(*entry));
        }
        return ArchiveValue::dictionary(std::move(entries));
    }

    std::span<const std::uint8_t> bytes_;
    bool readsDictionaries_;
    std::size_t position_ = 0;
};

} // namespace

ArchiveValue ArchiveValue::string(std::string text) { return ArchiveValue(Storage(std::move(text))); }
ArchiveValue ArchiveValue::boolean(bool value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::integer(std::int64_t value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::real(double value) { return ArchiveValue(Storage(value)); }
ArchiveValue ArchiveValue::float32(float value) { return ArchiveValue(Storage(value)); }

ArchiveValue ArchiveValue::array(Array elements) {
    return ArchiveValue(Storage(std::make_shared<const Array>(std::move(elements))));
}

ArchiveValue ArchiveValue::object(ArchiveObject object) {
    return ArchiveValue(Storage(std::make_shared<const ArchiveObject>(std::move(object))));
}

ArchiveValue ArchiveValue::dictionary(Dictionary entries) {
    return ArchiveValue(Storage(std::make_shared<const Dictionary>(std::move(entries))));
}

bool ArchiveValue::isNumber() const {
    switch (kind()) {
    case Kind::boolean:
    case Kind::integer:
    case Kind::real:
    case Kind::float32:
        return true;
    default:
        return false;
    }
}

const ArchiveValue::Array* ArchiveValue::asArray() const {
    auto array = std::get_if<std::shared_ptr<const Array>>(&storage_);
    return array ? array->get() : nullptr;
}

const ArchiveObject* ArchiveValue::asObject() const {
    auto object = std::get_if<std::shared_ptr<const ArchiveObject>>(&storage_);
    return object ? object->get() : nullptr;
}

const ArchiveValue::Dictionary* ArchiveValue::asDictionary() const {
    auto dictionary = std::get_if<std::shared_ptr<const Dictionary>>(&storage_);
    return dictionary ? dictionary->get() : nullptr;
}

const ArchiveValue* ArchiveObject::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key)
            return &value;
    return nullptr;
}

const ArchiveValue* ArchiveObject::find(std::string_view key, std::size_t& next) const {
    const std::size_t count = members.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t at = (next + step) % count;
        if (members[at].first == key) {
            next = at + 1;
            return &members[at].second;
        }
    }
    return nullptr;
}

ArchiveBytes writeArchive(const ArchiveValue& root) {
    ArchiveByteWriter writer;
    writer.value(root);
    return std::move(writer).finish();
}

std::optional<ArchiveValue> readArchive(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof kMagic + 1 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const std::uint8_t version = bytes[sizeof kMagic];
    if (version != kFirstVersion && version != kDictionaryVersion)
        return std::nullopt;
    ByteReader reader(bytes.subspan(sizeof kMagic + 1), version >= kDictionaryVersion);
    auto root = reader.value(0);
    if (!root || !reader.atEnd())
        return std::nullopt;
    return root;
}

} // namespace quro
