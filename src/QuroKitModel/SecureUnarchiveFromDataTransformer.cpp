/*
 * Implements the transformer by forwarding each direction to the keyed archive code. The three
 * encoding methods hand their input to KeyedArchiver. The reverse method passes the bytes to
 * KeyedUnarchiver together with the allowed classes the subclass supplies.
 */
#include "QuroKitModel/SecureUnarchiveFromDataTransformer.h"

#include "QuroKitModel/KeyedArchiver.h"
#include "QuroKitModel/KeyedUnarchiver.h"

namespace quro {

std::optional<ArchiveBytes> SecureUnarchiveFromDataTransformer::transformedValue(const ObjectGraph& value) const {
    return KeyedArchiver::archivedData(value);
}

std::optional<ArchiveBytes>
SecureUnarchiveFromDataTransformer::transformedStrings(const std::vector<std::string>& texts) const {
    return KeyedArchiver::archivedStrings(texts);
}

std::optional<ArchiveBytes>
SecureUnarchiveFromDataTransformer::transformedStringMap(const std::map<std::string, std::string>& texts) const {
    return KeyedArchiver::archivedStringMap(texts);
}

std::optional<ObjectGraph>
SecureUnarchiveFromDataTransformer::reverseTransformedValue(std::span<const std::uint8_t> data) const {
    // The subclass is asked for its allowed classes on every call, so the check uses whatever it
    // returns at that moment.
    return KeyedUnarchiver::unarchivedObject(allowedClasses(), data);
}

} // namespace quro
