// Writes records into a keyed archive with secure coding required.
//
// A record's `encodeWithCoder` writes each field under its key: text as a string, booleans and
// numbers as values of their own kind, an unset field as nil, nested records as objects named
// "QuroKitModel.<class>". A record shared twice in one graph is written twice.
#pragma once

#include "QuroKitModel/ArchiveByteWriter.h"
#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/SecureCoding.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class KeyedArchiver {
public:
    /// The archive of `root`; none when an object in it is null or its class does not support
    /// secure coding.
    static std::optional<ArchiveBytes> archivedData(const ObjectGraph& root);
    /// The archive of `ObjectGraph::strings(texts)`, written without that graph.
    static ArchiveBytes archivedStrings(const std::vector<std::string>& texts);
    /// The archive of `ObjectGraph::stringMap(texts)`, written without that graph.
    static ArchiveBytes archivedStringMap(const std::map<std::string, std::string>& texts);

    void encode(std::string_view key, const std::optional<std::string>& value);
    void encode(std::string_view key, const std::optional<bool>& value);
    void encode(std::string_view key, const std::optional<std::int64_t>& value);
    void encode(std::string_view key, const std::optional<double>& value);
    void encode(std::string_view key, const std::optional<float>& value);
    /// Nested records; an array of them when `value` is an array.
    void encodeObject(std::string_view key, const ObjectGraph& value);

private:
    explicit KeyedArchiver(ArchiveByteWriter& writer) : writer_(writer) {}
    /// Writes `graph` straight as bytes: no tree of values is built on the way.
    static void write(ArchiveByteWriter& writer, const ObjectGraph& graph);
    static void writeString(ArchiveByteWriter& writer, std::string_view text);
    void key(std::string_view key);

    ArchiveByteWriter& writer_;
    std::uint64_t members_ = 0;
};

} // namespace quro
