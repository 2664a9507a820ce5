/*
 * Stores a flag, a signed 64-bit integer or a double in one variant, and converts on each read. A
 * double is truncated toward zero and clamped to the range of the integer type asked for, and NaN
 * gives 0. JSON values map to the first matching kind.
 */
#include "playback/NumberObject.h"

#include "platform/NumberText.h"

#include <cmath>

namespace quro {
namespace {

template <class Integer> Integer clampedFromDouble(double value) {
    if (std::isnan(value))
        return 0;
    // The bounds are powers of two, exact as doubles.
    const double lower = static_cast<double>(std::numeric_limits<Integer>::min());
    const double upperExclusive = -lower;
    if (value < lower)
        return std::numeric_limits<Integer>::min();
    if (value >= upperExclusive)
        return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

} // namespace

std::optional<NumberObject> NumberObject::fromJson(const json::Value& value) {
    // Checked before the number tests, so true becomes a flag. Unsigned is checked before signed,
    // so a value above the signed 64-bit range becomes a double through the constructor.
    if (value.is_boolean())
        return NumberObject(value.get<bool>());
    if (value.is_number_unsigned())
        return NumberObject(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return NumberObject(value.get<std::int64_t>());
    if (value.is_number_float())
        return NumberObject(value.get<double>());
    return std::nullopt;
}

bool NumberObject::boolValue() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(value_);
    case Kind::integer:
        return std::get<std::int64_t>(value_) != 0;
    case Kind::real:
        return std::get<double>(value_) != 0.0;
    }
    // Reached only for a kind value outside the enumeration.
    return false;
}

std::int64_t NumberObject::longLongValue() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(value_) ? 1 : 0;
    case Kind::integer:
        return std::get<std::int64_t>(value_);
    case Kind::real:
        return clampedFromDouble<std::int64_t>(std::get<double>(value_));
    }
    return 0;
}

std::int32_t NumberObject::intValue() const {
    // A double is clamped to int32 directly. A flag or integer is clamped from its 64-bit value,
    // so 5000000000 gives 2147483647.
    if (kind() == Kind::real)
        return clampedFromDouble<std::int32_t>(std::get<double>(value_));
    const std::int64_t value = longLongValue();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

double NumberObject::doubleValue() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(value_) ? 1.0 : 0.0;
    case Kind::integer:
        return static_cast<double>(std::get<std::int64_t>(value_));
    case Kind::real:
        return std::get<double>(value_);
    }
    return 0.0;
}

std::string NumberObject::description() const {
    switch (kind()) {
    case Kind::boolean:
        return std::get<bool>(value_) ? "1" : "0";
    case Kind::integer:
        return std::to_string(std::get<std::int64_t>(value_));
    case Kind::real:
        break;
    }
    // A double falls through to generalNumberText with 16 significant digits.
    return platform::generalNumberText(std::get<double>(value_), 16);
}

} // namespace quro
