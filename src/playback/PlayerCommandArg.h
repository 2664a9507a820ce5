// The optional argument of a player command: a signed 64-bit integer (the index of "playAtIndex")
// or a text.
//
// JSON: one bare value. Written as a number or a string. Read as an integer first (a JSON integer
// in range, or a number without a fraction), then as a string; anything else (5.5, true, an
// object, an array, null) throws `PlayerCommandArg::CodingError`.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quro {

class PlayerCommandArg {
public:
    /// The failure of reading an argument. It is a json::DecodingError (dataCorrupted, at the
    /// argument's place), so that code decoding a larger record catches it with the others.
    class CodingError : public json::DecodingError {
    public:
        enum class Case { decoding };

        CodingError(Case errorCase, std::string codingPath, std::string message);

        Case errorCase() const { return case_; }
        /// "Decoding Failed." for the only error ever made.
        const std::string& message() const { return message_; }

    private:
        Case case_;
        std::string message_;
    };

    PlayerCommandArg(std::int64_t value)
        : value_(value) {}
    PlayerCommandArg(std::string value)
        : value_(std::move(value)) {}

    /// The value of the case it holds, or null.
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&value_); }
    const std::string* asString() const { return std::get_if<std::string>(&value_); }

    bool operator==(const PlayerCommandArg&) const = default;

    static PlayerCommandArg decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    std::variant<std::int64_t, std::string> value_;
};

/// The argument as a player receives it through `Player::execute`: an integer number, a text, or
/// null for none.
json::Value argumentObject(const std::optional<PlayerCommandArg>& arg);

} // namespace quro
