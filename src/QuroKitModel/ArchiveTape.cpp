/*
 * Checks an archive in one recursive pass and records it as a flat vector of nodes in byte order,
 * each container before its contents. Each node holds its kind, its scalar or text place, its
 * element count and the index just past everything inside it. Reading fails as a whole at the
 * first short read, unknown tag, excess depth, invalid UTF-8, nil array element or dictionary
 * value, duplicate key or trailing byte. Node vectors are recycled per thread: a destroyed tape
 * leaves its vector in spareNodes, and the next read starts from it.
 */
#include "QuroKitModel/ArchiveTape.h"

#include "QuroKitModel/ArchiveByteWriter.h"
#include "QuroKitModel/Utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace quro {

using namespace archive_format;

// Every read checks the bytes left first; any failure fails the whole archive.
class ArchiveTape::Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t start, bool readsDictionaries, std::vector<Node> nodes,
           std::vector<std::string_view>& keys)
        : bytes_(bytes)
        , position_(start)
        , readsDictionaries_(readsDictionaries)
        , nodes_(std::move(nodes))
        , keys_(keys) {
        // Clearing keeps the recycled capacity; keys are cleared too, since members trims them
        // only when it succeeds.
        nodes_.clear();
        keys_.clear();
        // A guess: small values take a few bytes each.
        nodes_.reserve((bytes.size() - start) / 4);
    }

    bool atEnd() const { return position_ == bytes_.size(); }
    std::vector<Node> takeNodes() && { return std::move(nodes_); }

    bool value(std::size_t depth) {
        std::uint8_t tag = 0;
        if (!byte(tag))
            return false;
        // The node is placed before its content so that a container comes before its children; it
        // is kept as an index because children may reallocate the vector.
        const Index at = static_cast<Index>(nodes_.size());
        nodes_.emplace_back();
        if (!content(tag, depth, at))
            return false;
        // Set last, once every child exists: an array of two integers at index 0 has nodes 1 and 2
        // after it, and its end is 3.
        nodes_[at].end = static_cast<Index>(nodes_.size());
        return true;
    }

private:
    std::size_t remaining() const { return bytes_.size() - position_; }

    bool byte(std::uint8_t& result) {
        if (remaining() < 1)
            return false;
        result = bytes_[position_++];
        return true;
    }

    bool varint(std::uint64_t& result) {
        result = 0;
        // Up to ten bytes, seven bits each, lowest first: 0xAC 0x02 reads as 300.
        for (unsigned shift = 0; shift < 64; shift += 7) {
            std::uint8_t next = 0;
            if (!byte(next))
                return false;
            // The tenth byte may only carry the top bit of the number.
            if (shift == 63 && next > 1)
                return false;
            result |= static_cast<std::uint64_t>(next & 0x7F) << shift;
            if (!(next & 0x80))
                return true;
        }
        return false;
    }

    /// A text's place in the bytes, checked to be UTF-8.
    bool text(Index node) {
        std::uint64_t length = 0;
        // The length is checked against the bytes left before any use, so a text never reaches
        // past the end.
        if (!varint(length) || length > remaining())
            return false;
        const auto* start = reinterpret_cast<const char*>(bytes_.data() + position_);
        if (!isValidUtf8(std::string_view(start, length)))
            return false;
        // Both fit in 32 bits because read rejects larger inputs; only the place is kept, not a
        // copy.
        nodes_[node].scalar.text = {static_cast<std::uint32_t>(position_), static_cast<std::uint32_t>(length)};
        position_ += length;
        return true;
    }

    template <class Bits> bool fixed(Bits& bits) {
        if (remaining() < sizeof(Bits))
            return false;
        bits = 0;
        for (std::size_t i = 0; i < sizeof(Bits); ++i)
            bits |= static_cast<Bits>(bytes_[position_ + i]) << (8 * i);
        position_ += sizeof(Bits);
        return true;
    }

    // `node` is used only before the containers add nodes, which may move it.
    bool content(std::uint8_t tag, std::size_t depth, Index at) {
        Node& node = nodes_[at];
        switch (tag) {
        case tagNil:
            node.kind = Kind::nil;
            return true;
        case tagString:
            node.kind = Kind::string;
            return text(at);
        case tagFalse:
        case tagTrue:
            node.kind = Kind::boolean;
            node.scalar.boolean = tag == tagTrue;
            return true;
        case tagInteger: {
            node.kind = Kind::integer;
            std::uint64_t zigzag = 0;
            if (!varint(zigzag))
                return false;
            const std::uint64_t magnitude = zigzag >> 1;
            // A set low bit means negative: 3 gives magnitude 1 and ~1, which is -2; 2 gives 1.
            node.scalar.integer = static_cast<std::int64_t>((zigzag & 1) ? ~magnitude : magnitude);
            return true;
        }
        case tagReal: {
            node.kind = Kind::real;
            std::uint64_t bits = 0;
            if (!fixed(bits))
                return false;
            node.scalar.real = std::bit_cast<double>(bits);
            return true;
        }
        case tagFloat: {
            node.kind = Kind::float32;
            std::uint32_t bits = 0;
            if (!fixed(bits))
                return false;
            node.scalar.float32 = std::bit_cast<float>(bits);
            return true;
        }
        case tagArray:
            node.kind = Kind::array;
            return array(depth, at);
        case tagObject:
            node.kind = Kind::object;
            // The class name is read as this node's own text, which is why text() also gives an
            // object's class name.
            return depth < maximumArchiveDepth && text(at) && members(depth, at, false);
        case tagDictionary:
            node.kind = Kind::dictionary;
            // A dictionary fails in a version-1 archive as well as beyond the depth limit.
            return readsDictionaries_ && depth < maximumArchiveDepth && members(depth, at, true);
        default:
            return false;
        }
    }

    bool array(std::size_t depth, Index at) {
        std::uint64_t count = 0;
        // Every element takes at least one byte.
        if (depth >= maximumArchiveDepth || !varint(count) || count > remaining())
            return false;
        // The count is at most the bytes left, which are fewer than 2^32, so the cast keeps it.
        nodes_[at].count = static_cast<std::uint32_t>(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto element = static_cast<Index>(nodes_.size());
            // The element's index is taken before value adds it, so its kind can be checked
            // afterwards.
            if (!value(depth + 1) || nodes_[element].kind == Kind::nil)
                return false;
        }
        return true;
    }

    /// An object's or a dictionary's members: unique keys; a dictionary holds no nil.
    bool members(std::size_t depth, Index at, bool isDictionary) {
        std::uint64_t count = 0;
        // Every member takes at least two bytes: its key's length and its value's tag.
        if (!varint(count) || count > remaining() / 2)
            return false;
        nodes_[at].count = static_cast<std::uint32_t>(count);
        // This level's keys start here; nested members calls push theirs after it and trim back on
        // success, so only this level's keys are sorted below.
        const std::size_t firstKey = keys_.size();
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto key = static_cast<Index>(nodes_.size());
            nodes_.emplace_back();
            nodes_[key].kind = Kind::string;
            if (!text(key))
                return false;
            // A key has nothing inside it, so everything after it starts right after it.
            nodes_[key].end = key + 1;
            const auto& place = nodes_[key].scalar.text;
            keys_.emplace_back(reinterpret_cast<const char*>(bytes_.data()) + place.offset, place.length);
            // The value's first node lands at key + 1, the place memberValue gives.
            if (!value(depth + 1) || (isDictionary && nodes_[key + 1].kind == Kind::nil))
                return false;
        }
        // Duplicates found by sorting views of the keys; by length first, since most keys differ
        // in length and those compare without reading them.
        const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(firstKey);
        std::sort(begin, keys_.end(), [](std::string_view a, std::string_view b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        const bool unique = std::adjacent_find(begin, keys_.end()) == keys_.end();
        // The trim restores the enclosing level's keys for its own check.
        keys_.resize(firstKey);
        return unique;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
    bool readsDictionaries_;
    std::vector<Node> nodes_;
    // The keys of the objects being read, innermost last.
    std::vector<std::string_view>& keys_;
};

std::optional<ArchiveTape> ArchiveTape::read(std::span<const std::uint8_t> bytes) {
    // Text places are kept in 32 bits.
    if (bytes.size() < sizeof kMagic + 1 || bytes.size() > std::numeric_limits<std::uint32_t>::max() ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const std::uint8_t version = bytes[sizeof kMagic];
    if (version != kFirstVersion && version != kDictionaryVersion)
        return std::nullopt;
    // Thread-local, so its capacity serves every read on the thread; each Reader clears it first.
    thread_local std::vector<std::string_view> keys;
    // The thread's spare vector is moved into the reader and stays empty until a destroyed tape
    // refills it.
    Reader reader(bytes, sizeof kMagic + 1, version >= kDictionaryVersion, std::move(spareNodes()), keys);
    // The root must use up every byte.
    if (!reader.value(0) || !reader.atEnd())
        return std::nullopt;
    return ArchiveTape(bytes, std::move(reader).takeNodes());
}

// Large enough for the records of a library item; a larger one is not kept.
constexpr std::size_t kLargestSpareNodes = 4096;

std::vector<ArchiveTape::Node>& ArchiveTape::spareNodes() {
    thread_local std::vector<Node> spare;
    return spare;
}

ArchiveTape::~ArchiveTape() {
    auto& spare = spareNodes();
    // Keeps the larger buffer, and none above 4096 nodes, so one large archive does not hold its
    // memory on the thread.
    if (nodes_.capacity() > spare.capacity() && nodes_.capacity() <= kLargestSpareNodes)
        spare = std::move(nodes_);
}

std::string_view ArchiveTape::text(Index node) const {
    const auto& place = nodes_[node].scalar.text;
    // A view into the archive's bytes, valid only while they live.
    return {reinterpret_cast<const char*>(bytes_.data()) + place.offset, place.length};
}

} // namespace quro
