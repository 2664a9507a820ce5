/*
 * Turns stored numbers into sync categories. The raw lookup accepts 0 to 2. The JSON coder reads
 * one UInt8 and fails with dataCorrupted on any other number.
 */
#include "QuroKitModel/SyncCategory.h"

#include <string>

namespace quro {

std::optional<SyncCategory> syncCategoryFromRawValue(std::uint8_t rawValue) {
    // Resume is the highest case, so with an unsigned byte every value from 0 up to its number
    // maps to a case; for example, 3 gives none.
    if (rawValue <= quro::rawValue(SyncCategory::Resume))
        return static_cast<SyncCategory>(rawValue);
    return std::nullopt;
}

SyncCategory json::Coder<SyncCategory>::decode(const Decoder& decoder) {
    const auto raw = decoder.decode<std::uint8_t>();
    auto category = syncCategoryFromRawValue(raw);
    if (!category)
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "cannot initialize SyncCategory from invalid UInt8 value " + std::to_string(raw));
    return *category;
}

} // namespace quro
