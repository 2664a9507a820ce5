// A request for the stored records of one entity ("BaseItemDto", "LocalItem", "OfflineAction"),
// as the records' `fetchRequest()` class operations hand it out: no predicate and no limit. A caller
// narrows it with conditions on the entity's stored attributes and runs it with
// `OfflineStoreContext::fetch`, which sees saved rows and pending changes alike.
//
// A condition names an attribute by its stored name ("serverId", "itemId", "status", ...) and
// never carries SQL: the name must be one of the entity's columns and every value is bound as a
// parameter. Values are compared as the attribute holds them: a text attribute takes texts (or
// null), an integer attribute whole numbers, a floating-point attribute any finite number.
// Archived attributes (lists, dictionaries, nested records) cannot be compared.
#pragma once

#include "platform/SqliteStatement.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quro {

/// The attribute equals one of `values` (one value: plain equality, where null matches an unset
/// attribute; several: membership, and null is not allowed among them).
struct FetchCondition {
    std::string attribute;
    std::vector<platform::SqliteValue> values;

    static FetchCondition equals(std::string attribute, platform::SqliteValue value) {
        return {std::move(attribute), {std::move(value)}};
    }
    static FetchCondition isIn(std::string attribute, std::vector<platform::SqliteValue> values) {
        return {std::move(attribute), std::move(values)};
    }
};

/// Records meeting every condition; an empty list matches every record.
using FetchPredicate = std::vector<FetchCondition>;

template <class Record> struct FetchRequest {
    std::string entityName;
    std::optional<FetchPredicate> predicate;
    /// At most this many records; none means all.
    std::optional<std::size_t> fetchLimit;
};

} // namespace quro
