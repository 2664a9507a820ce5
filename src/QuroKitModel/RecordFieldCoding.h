// The per-field coding steps shared by the archived records, so that each record lists its fields
// once and the JSON and archive coders walk the same list in the same order.
#pragma once

#include "QuroKitModel/KeyedArchiver.h"
#include "QuroKitModel/KeyedUnarchiver.h"
#include "QuroKitModel/SharedRecordCoding.h"
#include "platform/Json.h"

#include <optional>
#include <string_view>

namespace quro::detail {

/// Optional in JSON: missing or null gives unset; any other value must be of the field's type.
template <class T> void decodeField(const json::KeyedDecoder& keyed, std::string_view key, std::optional<T>& field) {
    field = keyed.decodeIfPresent<T>(key);
}

/// Written only when set.
template <class T> void encodeField(json::KeyedEncoder& keyed, std::string_view key, const std::optional<T>& field) {
    keyed.encodeIfPresent(key, field);
}

template <class T> void archiveField(KeyedArchiver& coder, std::string_view key, const std::optional<T>& field) {
    coder.encode(key, field);
}

template <class T> void unarchiveField(const KeyedUnarchiver& coder, std::string_view key, std::optional<T>& field) {
    coder.decode(key, field);
}

} // namespace quro::detail
