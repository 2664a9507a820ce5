// The transformer of archived `MediaSourceInfo` values, registered as "MediaSourceInfo".
#pragma once

#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include <span>
#include <string>

namespace quro {

class MediaSourceInfoValueTransformer final : public SecureUnarchiveFromDataTransformer {
public:
    /// A `MediaSourceInfo`, or an array of sources or of `MediaStream`s, or a single `MediaStream`.
    static std::span<const CodedClass> allowedTopLevelClasses();
    /// The plain name of the class it serves, "MediaSourceInfo".
    static const std::string& transformerName();

protected:
    std::span<const CodedClass> allowedClasses() const override { return allowedTopLevelClasses(); }
};

} // namespace quro
