/*
 * Reads a command argument by trying an integer and then a string, and writes back whichever case
 * it holds. argumentObject turns an optional argument into the JSON value a player receives.
 */
#include "playback/PlayerCommandArg.h"

namespace quro {

// The base is built before the members, so it takes its copy of message before message_ moves it.
PlayerCommandArg::CodingError::CodingError(Case errorCase, std::string codingPath, std::string message)
    : json::DecodingError(json::DecodingError::Kind::dataCorrupted, std::move(codingPath), message)
    , case_(errorCase)
    , message_(std::move(message)) {}

PlayerCommandArg PlayerCommandArg::decode(const json::Decoder& decoder) {
    try {
        return PlayerCommandArg(decoder.decode<std::int64_t>());
    } catch (const json::DecodingError&) {
    }
    try {
        return PlayerCommandArg(decoder.decode<std::string>());
    } catch (const json::DecodingError&) {
    }
    throw CodingError(CodingError::Case::decoding, decoder.codingPath(), "Decoding Failed.");
}

void PlayerCommandArg::encode(json::Encoder& encoder) const {
    std::visit([&](const auto& value) { encoder.set(value); }, value_);
}

json::Value argumentObject(const std::optional<PlayerCommandArg>& arg) {
    if (!arg)
        return nullptr;
    if (const auto* number = arg->asInt())
        return *number;
    // Not an integer, so the variant holds the string.
    return *arg->asString();
}

} // namespace quro
