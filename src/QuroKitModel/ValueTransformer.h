// Named converters between record graphs and bytes, looked up by name (the offline store names
// one per archived attribute).
#pragma once

#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/SecureCoding.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// Implementations keep no state that changes; they may be used from any thread.
class ValueTransformer {
public:
    virtual ~ValueTransformer() = default;

    /// The bytes of `value`, or none when it cannot be turned into bytes.
    virtual std::optional<ArchiveBytes> transformedValue(const ObjectGraph& value) const = 0;
    /// The graph in `data`, or none when the bytes do not give one. Never throws.
    virtual std::optional<ObjectGraph> reverseTransformedValue(std::span<const std::uint8_t> data) const = 0;
    /// The bytes of `transformedValue(ObjectGraph::strings(texts))`; an archiving transformer writes
    /// them without building the graph first.
    virtual std::optional<ArchiveBytes> transformedStrings(const std::vector<std::string>& texts) const;
    /// The bytes of `transformedValue(ObjectGraph::stringMap(texts))`, likewise.
    virtual std::optional<ArchiveBytes> transformedStringMap(const std::map<std::string, std::string>& texts) const;

    /// Registers `transformer` under `name` for the whole process, replacing any earlier one;
    /// a null transformer removes the name.
    static void setValueTransformer(std::shared_ptr<ValueTransformer> transformer, std::string_view name);
    /// The transformer registered under `name`, or null.
    static std::shared_ptr<ValueTransformer> forName(std::string_view name);
};

} // namespace quro
