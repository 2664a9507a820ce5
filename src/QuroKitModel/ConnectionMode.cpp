/*
 * Maps raw numbers to connection modes; decoding turns an out-of-range integer into `unknown`
 * instead of failing, so 7 reads as unknown.
 */
#include "QuroKitModel/ConnectionMode.h"

namespace quro {

std::optional<ConnectionMode> connectionModeFromRawValue(long long rawValue) {
    if (rawValue >= 1 && rawValue <= 4)
        return static_cast<ConnectionMode>(rawValue);
    return std::nullopt;
}

ConnectionMode json::Coder<ConnectionMode>::decode(const Decoder& decoder) {
    return connectionModeFromRawValue(decoder.decode<std::int64_t>()).value_or(ConnectionMode::unknown);
}

} // namespace quro
