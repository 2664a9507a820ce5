// The transformer of archived `MediaStream` values, registered as "MediaStream".
#pragma once

#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include <span>
#include <string>

namespace quro {

class MediaStreamValueTransformer final : public SecureUnarchiveFromDataTransformer {
public:
    /// One `MediaStream`; no array.
    static std::span<const CodedClass> allowedTopLevelClasses();
    /// The plain name of the class it serves, "MediaStream".
    static const std::string& transformerName();

protected:
    std::span<const CodedClass> allowedClasses() const override { return allowedTopLevelClasses(); }
};

} // namespace quro
