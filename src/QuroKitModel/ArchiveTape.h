// An archive's byte form (ArchiveValue.h) checked once and laid out flat, for reading records
// straight from the bytes without building a tree of values first.
//
// `ArchiveTape::read` accepts exactly what `readArchive` accepts. Every value becomes one node, in
// the order of the bytes: a container's node is followed by its elements (an object's and a
// dictionary's members as a key node, a text, then the value's nodes) and knows where they end.
// Texts are views into the bytes, which must outlive the tape.
#pragma once

#include "QuroKitModel/ArchiveValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quro {

class ArchiveTape {
public:
    using Kind = ArchiveValue::Kind;
    /// A node's place on the tape.
    using Index = std::uint32_t;

    /// The tape of `bytes`, or none when they are not a well-formed archive of version 1 or 2.
    static std::optional<ArchiveTape> read(std::span<const std::uint8_t> bytes);

    static constexpr Index root = 0;

    ArchiveTape(ArchiveTape&&) = default;
    ArchiveTape& operator=(ArchiveTape&&) = default;
    ~ArchiveTape();

    Kind kind(Index node) const { return nodes_[node].kind; }
    /// A text's content, or an object's class name.
    std::string_view text(Index node) const;
    bool boolean(Index node) const { return nodes_[node].scalar.boolean; }
    std::int64_t integer(Index node) const { return nodes_[node].scalar.integer; }
    double real(Index node) const { return nodes_[node].scalar.real; }
    float float32(Index node) const { return nodes_[node].scalar.float32; }

    /// Elements of an array; members of an object or dictionary.
    std::uint32_t count(Index node) const { return nodes_[node].count; }
    /// A container's first element, or its first member's key.
    static Index firstChild(Index node) { return node + 1; }
    /// The node after `node` and everything inside it.
    Index next(Index node) const { return nodes_[node].end; }
    /// The value of the member whose key is `key`.
    static Index memberValue(Index key) { return key + 1; }
    /// The key of the member after the one whose key is `key`.
    Index nextMember(Index key) const { return next(memberValue(key)); }

private:
    struct Node {
        Kind kind = Kind::nil;
        std::uint32_t count = 0;
        Index end = 0;
        union {
            bool boolean;
            std::int64_t integer;
            double real;
            float float32;
            struct {
                std::uint32_t offset;
                std::uint32_t length;
            } text;
        } scalar{};
    };
    class Reader;

    ArchiveTape(std::span<const std::uint8_t> bytes, std::vector<Node> nodes)
        : bytes_(bytes)
        , nodes_(std::move(nodes)) {}

    /// Node storage a finished tape left for the next one on the same thread: records are read
    /// one archive after another, and each would otherwise allocate its own.
    static std::vector<Node>& spareNodes();

    std::span<const std::uint8_t> bytes_;
    std::vector<Node> nodes_;
};

} // namespace quro
