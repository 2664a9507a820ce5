/*
 * Reads and writes the command object: "command" is required, while "arg" is read only when
 * present and written only when set.
 */
#include "playback/PlayerCommandWrapper.h"

namespace quro {

PlayerCommandWrapper PlayerCommandWrapper::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    return PlayerCommandWrapper{keyed.decode<PlayerCommand>("command"),
                                keyed.decodeIfPresent<PlayerCommandArg>("arg")};
}

void PlayerCommandWrapper::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("command", command);
    keyed.encodeIfPresent("arg", arg);
}

} // namespace quro
