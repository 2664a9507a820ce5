#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include "QuroKitModel/KeyedArchiver.h"
#include "QuroKitModel/KeyedUnarchiver.h"

namespace quro {

std::optional<ArchiveBytes> SecureUnarchiveFromDataTransformer::transformedValue(const ObjectGraph& value) const {
    return KeyedArchiver::archivedData(value);
}

std::optional<ObjectGraph>
SecureUnarchiveFromDataTransformer::reverseTransformedValue(std::span<const std::uint8_t> data) const {
    return KeyedUnarchiver::unarchivedObject(allowedClasses(), data);
}

} // namespace quro
