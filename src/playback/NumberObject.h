// A number as players receive it in their by-name operations (`stop`, `setPosition`, ...): a flag,
// a signed 64-bit integer or a double, kept as what it was made from, and read as the operation
// needs it.
//
// Readings never have undefined results: a double is truncated toward zero and clamped to the
// range of the integer asked for, and NaN reads as 0.
#pragma once

#include "platform/Json.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace quro {

class NumberObject {
public:
    enum class Kind { boolean, integer, real };

    explicit NumberObject(bool value)
        : value_(value) {}
    /// Any integer; an unsigned one beyond the signed 64-bit range is kept as a double.
    template <std::integral T>
    requires(!std::same_as<T, bool>) explicit NumberObject(T value)
        : value_(std::int64_t{0}) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
                value_ = static_cast<double>(value);
                return;
            }
        }
        value_ = static_cast<std::int64_t>(value);
    }
    template <std::floating_point T>
    explicit NumberObject(T value)
        : value_(static_cast<double>(value)) {}

    /// The number a JSON value holds (true and false count as numbers); none for a string, an
    /// array, an object or null.
    static std::optional<NumberObject> fromJson(const json::Value& value);

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    /// True when the number is not zero (NaN is not zero).
    bool boolValue() const;
    std::int64_t longLongValue() const;
    std::int32_t intValue() const;
    double doubleValue() const;

    /// The standard text of the number: a flag as "1" or "0"; an integer in plain digits; a double
    /// in at most 16 significant digits, without a fraction when it has none (1500, 1234.5, 0.1,
    /// 1e+16, nan, inf).
    std::string description() const;

    /// Same kind and same value.
    bool operator==(const NumberObject&) const = default;

private:
    std::variant<bool, std::int64_t, double> value_;
};

} // namespace quro
