// The transformer of archived `NameIdPair` values, registered as "NameIdPair".
#pragma once

#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include <span>
#include <string>

namespace quro {

class NameIdPairValueTransformer final : public SecureUnarchiveFromDataTransformer {
public:
    /// A `NameIdPair` or an array of them.
    static std::span<const CodedClass> allowedTopLevelClasses();
    /// The plain name of the class it serves, "NameIdPair".
    static const std::string& transformerName();

protected:
    std::span<const CodedClass> allowedClasses() const override { return allowedTopLevelClasses(); }
};

} // namespace quro
