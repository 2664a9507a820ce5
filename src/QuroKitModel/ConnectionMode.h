// By which address a server was last reached.
#pragma once

#include "platform/Json.h"

#include <optional>

namespace quro {

enum class ConnectionMode : int {
    local = 1,
    remote = 2,
    manual = 3,
    unknown = 4,
};

/// 1 to 4 give their case; any other number gives none.
std::optional<ConnectionMode> connectionModeFromRawValue(long long rawValue);
inline int rawValue(ConnectionMode mode) { return static_cast<int>(mode); }

namespace json {

/// Read from one integer: 1 to 4 give their case, every other integer gives `unknown`; a value that
/// is not an integer fails. Written as its raw number.
template <> struct Coder<ConnectionMode> {
    static ConnectionMode decode(const Decoder& decoder);
    static void encode(Encoder& encoder, ConnectionMode mode) { encoder.set(rawValue(mode)); }
};

} // namespace json
} // namespace quro
