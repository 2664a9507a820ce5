// The transformer of archived records: a graph becomes a secure keyed archive, and bytes become a
// graph only when their root is of one of the allowed top-level classes (and, inside an array
// root, every element too).
#pragma once

#include "QuroKitModel/ValueTransformer.h"

#include <span>

namespace quro {

class SecureUnarchiveFromDataTransformer : public ValueTransformer {
public:
    /// The archive of `value`; none when an object in it is null or does not support secure coding.
    std::optional<ArchiveBytes> transformedValue(const ObjectGraph& value) const override;
    /// None for bytes that are not an archive, or whose classes are not allowed.
    std::optional<ObjectGraph> reverseTransformedValue(std::span<const std::uint8_t> data) const override;
    std::optional<ArchiveBytes> transformedStrings(const std::vector<std::string>& texts) const override;
    std::optional<ArchiveBytes> transformedStringMap(const std::map<std::string, std::string>& texts) const override;

protected:
    /// The subclass's allowed top-level classes.
    virtual std::span<const CodedClass> allowedClasses() const = 0;
};

} // namespace quro
