// The transformer of archived `UserItemDataDto` values, registered as "UserItemDataDto".
#pragma once

#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include <span>
#include <string>

namespace quro {

class UserItemDataDtoValueTransformer final : public SecureUnarchiveFromDataTransformer {
public:
    /// One `UserItemDataDto`; no array.
    static std::span<const CodedClass> allowedTopLevelClasses();
    /// The plain name of the class it serves, "UserItemDataDto".
    static const std::string& transformerName();

protected:
    std::span<const CodedClass> allowedClasses() const override { return allowedTopLevelClasses(); }
};

} // namespace quro
