/*
 * Renders property list values and dictionaries as one-line text for logs. Texts and keys are
 * quoted and escaped, data shows only its size, dates show as UTC calendar times, and numbers use
 * their own description. describe joins a dictionary's entries, in its iteration order, as key =
 * value pairs separated by semicolons.
 */
#include "QuroKitWatchConnectivity/PropertyListValue.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quro {

namespace {

std::string quoted(const std::string& text) {
    // Escaped, so that text from the peer cannot start a line of its own in the log.
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes get a backslash first, so a quote inside the text cannot end the
        // quoted string early.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string dateText(const platform::Date& date) {
    // Flooring keeps the second the instant falls in, before 1970 too: -0.5 gives -1, which prints
    // as 23:59:59 of the previous day.
    const double seconds = std::floor(date.secondsSince1970());
    // Beyond what the calendar functions take, the plain number says as much.
    constexpr double limit = 253402300799.0; // 9999-12-31 23:59:59 UTC
    if (!std::isfinite(seconds) || seconds < -limit || seconds > limit)
        return NumberObject(date.secondsSinceReferenceDate).description();
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r can still fail where the platform's calendar cannot hold the value, and the same
    // numeric fallback applies.
    if (!gmtime_r(&time, &utc))
        return NumberObject(date.secondsSinceReferenceDate).description();
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

} // namespace

std::string PropertyListValue::description() const {
    switch (kind()) {
    case Kind::text:
        return quoted(*asText());
    case Kind::data:
        return "<" + std::to_string(asData()->size()) + " bytes>";
    case Kind::date:
        return dateText(*asDate());
    case Kind::number:
        return asNumber()->description();
    }
    // Reached only for a kind outside the four handled cases, and then gives an empty text.
    return {};
}

std::string describe(const PropertyListDictionary& dictionary) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first)
            out += "; ";
        first = false;
        out += quoted(key) + " = " + value.description();
    }
    out += "}";
    return out;
}

} // namespace quro
