/*
 * Compiles a list of attribute conditions into a WHERE clause with ? placeholders and, at the same
 * time, into column-index tests on in-memory rows. Each condition is checked against the caller's
 * column list and the store's column kinds. Its values are then converted to the column's kind by
 * asColumnValue before going into both the parameters and the tests, so SQLite and matches compare
 * the same values. Parameters are pushed in the order their placeholders appear in the clause.
 */
#include "QuroKitModel/StoredPredicate.h"

#include "QuroKitModel/OfflineStore.h"
#include "platform/MessageError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quro {

using platform::SqliteValue;
using ColumnKind = OfflineStore::ColumnKind;

namespace {

// The value as the column holds it, so that SQLite's comparison and ours see the same thing.
SqliteValue asColumnValue(const SqliteValue& value, ColumnKind kind, const std::string& attribute) {
    // NULL passes unchanged for every kind, so a single-value condition can test for NULL through
    // IS.
    if (std::holds_alternative<std::monostate>(value))
        return value;
    // Always throws; the SqliteValue return type only lets it stand in a conditional expression.
    auto refuse = [&](const char* expected) -> SqliteValue {
        throw MessageError("the condition on \"" + attribute + "\" needs " + expected);
    };
    switch (kind) {
    case ColumnKind::Text:
        return std::holds_alternative<std::string>(value) ? value : refuse("a text");
    case ColumnKind::Integer:
        if (std::holds_alternative<std::int64_t>(value))
            return value;
        // Accepts a whole double within int64 range, so 3.0 becomes 3, while 3.5 is refused. The
        // bound 0x1p63 (2^63) is exclusive because 2^63 itself does not fit.
        if (const double* number = std::get_if<double>(&value);
            number && std::trunc(*number) == *number && *number >= -0x1p63 && *number < 0x1p63)
            return static_cast<std::int64_t>(*number);
        return refuse("a whole number");
    case ColumnKind::Real:
        // An integer becomes a double because variant equality in matches compares by alternative;
        // this way 2 matches a stored 2.0.
        if (const auto* whole = std::get_if<std::int64_t>(&value))
            return static_cast<double>(*whole);
        if (const double* number = std::get_if<double>(&value); number && std::isfinite(*number))
            return value;
        return refuse("a finite number");
    default:
        // Any other kind, including the archived and reference kinds that the constructor has
        // already refused.
        return refuse("an attribute that can be compared");
    }
}

} // namespace

StoredPredicate::StoredPredicate(const FetchPredicate& predicate, std::string_view table,
                                 const std::vector<std::string>& columns, std::string_view alias) {
    for (const auto& condition : predicate) {
        // The position in columns becomes the index that the test uses on the row passed to
        // matches.
        const auto at = std::find(columns.begin(), columns.end(), condition.attribute);
        const auto kind = OfflineStore::columnKind(table, condition.attribute);
        if (at == columns.end() || !kind)
            throw MessageError("\"" + std::string(table) + "\" has no attribute \"" + condition.attribute + "\"");
        if (*kind == ColumnKind::Archived || *kind == ColumnKind::Reference)
            throw MessageError("\"" + condition.attribute + "\" cannot be compared in a fetch request");
        if (condition.values.empty())
            throw MessageError("the condition on \"" + condition.attribute + "\" has no value");

        Test test{static_cast<std::size_t>(at - columns.begin()), {}};
        // Several values give IN; a single value gives IS, which unlike = also matches NULL.
        const bool membership = condition.values.size() > 1;
        for (const auto& value : condition.values) {
            // In SQL a NULL inside IN never matches, while std::find in matches would match it, so
            // it is refused to keep both sides in agreement.
            if (membership && std::holds_alternative<std::monostate>(value))
                throw MessageError("the list of \"" + condition.attribute + "\" holds a null");
            test.values.push_back(asColumnValue(value, *kind, condition.attribute));
            parameters_.push_back(test.values.back());
        }
        // Column names come from the table's own list, never from the caller's text.
        std::string clause = std::string(alias) + "\"" + *at + "\"";
        if (membership) {
            clause += " IN (?";
            for (std::size_t i = 1; i < test.values.size(); ++i)
                clause += ", ?";
            clause += ")";
        } else {
            clause += " IS ?";
        }
        // Conditions are joined with AND; for example, two conditions give "a" IS ? AND "b" IN (?,
        // ?).
        where_ += (where_.empty() ? "" : " AND ") + clause;
        tests_.push_back(std::move(test));
    }
    // "1" keeps the WHERE clause valid and matches every row when the predicate is empty.
    if (where_.empty())
        where_ = "1";
}

bool StoredPredicate::matches(const std::vector<SqliteValue>& row) const {
    // A row too short for a test's column fails that test instead of being read past its end. An
    // empty test list matches every row.
    return std::all_of(tests_.begin(), tests_.end(), [&](const Test& test) {
        return test.column < row.size() &&
               std::find(test.values.begin(), test.values.end(), row[test.column]) != test.values.end();
    });
}

} // namespace quro
