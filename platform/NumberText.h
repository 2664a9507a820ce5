// Decimal numbers as machines read and write them: always with a point, never grouped, whatever
// the process's LC_NUMERIC says (printf's %f/%g and strtod follow it, so "0.5" becomes "0,5" and
// "0.5" reads as 0 in a comma locale).
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

/// `value` with up to `significantDigits` significant digits, as printf's "%.*g" in the C locale
/// ("0.1", "1e+20"); "inf", "-inf" or "nan" when not finite.
std::string generalNumberText(double value, int significantDigits);

/// `value` with exactly `decimals` digits after the point, as printf's "%.*f" in the C locale.
std::string fixedNumberText(double value, int decimals);

/// The number the whole of `text` spells in the C locale's way (an optional '-', digits, a point,
/// an exponent); nothing when any character is left over, when the text is empty or starts with a
/// blank or a '+'.
std::optional<double> parseNumberText(std::string_view text);

} // namespace quro::platform
