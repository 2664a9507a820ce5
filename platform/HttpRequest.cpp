/*
 * Implements HttpHeaders as a vector of name/value pairs searched linearly. Names are matched by
 * namesEqual's ASCII case folding, so set, value and remove agree on what counts as the same name.
 */
#include "platform/HttpRequest.h"

#include <algorithm>

namespace quro::platform {

namespace {

// Folds only A-Z; all other bytes, non-ASCII included, must match exactly.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_)
        if (namesEqual(fieldName, name))
            return fieldValue;
    return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string value) {
    // Removing first means a field that is set moves to the end of the order.
    remove(name);
    add(name, std::move(value));
}

void HttpHeaders::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return namesEqual(field.first, name); });
}

} // namespace quro::platform
