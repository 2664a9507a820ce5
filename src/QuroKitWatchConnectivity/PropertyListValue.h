// One value of the dictionaries that the application and the watch exchange: a text, binary data, a date
// or a number (flags, integers and reals, as the platform's number objects hold them).
//
// The watch session carries dictionaries with text keys and such values; `PropertyListDictionary`
// is that form. The kinds are distinct: a date is never a number, data is never text, so a reader
// can insist on the kind a key must hold.
#pragma once

#include "platform/Date.h"
#include "playback/NumberObject.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quro {

class PropertyListValue {
public:
    using Data = std::vector<std::uint8_t>;

    enum class Kind { text, data, date, number };

    PropertyListValue(std::string text)
        : value_(std::move(text)) {}
    PropertyListValue(const char* text)
        : value_(std::string(text)) {}
    PropertyListValue(Data data)
        : value_(std::move(data)) {}
    PropertyListValue(platform::Date date)
        : value_(date) {}
    PropertyListValue(NumberObject number)
        : value_(number) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    /// The value of the kind it holds, or null.
    const std::string* asText() const { return std::get_if<std::string>(&value_); }
    const Data* asData() const { return std::get_if<Data>(&value_); }
    const platform::Date* asDate() const { return std::get_if<platform::Date>(&value_); }
    const NumberObject* asNumber() const { return std::get_if<NumberObject>(&value_); }

    /// A one-line text for log lines: text quoted with its control characters escaped, a date in
    /// UTC ("2001-01-01 00:00:00 +0000"), a number in its standard text, and data only by its
    /// length ("<12 bytes>"), since data carries whole payloads, credentials among them.
    std::string description() const;

    bool operator==(const PropertyListValue&) const = default;

private:
    std::variant<std::string, Data, platform::Date, NumberObject> value_;
};

using PropertyListDictionary = std::map<std::string, PropertyListValue>;

/// The dictionary on one line, keys in order: {command = "getCredentials"; timestamp = ...}.
std::string describe(const PropertyListDictionary& dictionary);

} // namespace quro
