// A fetch predicate checked against one of the store's tables: as a WHERE clause with bound
// parameters for the saved rows, and as a test of a record's column values for the records held
// in memory, so that both sides agree on what matches.
#pragma once

#include "QuroKitModel/FetchRequest.h"
#include "platform/SqliteStatement.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class StoredPredicate {
public:
    /// `columns` are the table's columns after "pk", in the order of the values `matches` gets;
    /// `alias` ("l.") goes before each column name in the WHERE clause. Throws MessageError for an
    /// attribute the table does not have, an archived or reference attribute, a value of another
    /// kind than the attribute's, a non-finite number, or null or nothing in a membership list.
    StoredPredicate(const FetchPredicate& predicate, std::string_view table, const std::vector<std::string>& columns,
                    std::string_view alias = {});

    /// The conditions for after WHERE, "1" when there are none.
    const std::string& where() const { return where_; }
    const std::vector<platform::SqliteValue>& parameters() const { return parameters_; }
    /// Whether a record whose column values are `row` meets every condition.
    bool matches(const std::vector<platform::SqliteValue>& row) const;

private:
    struct Test {
        std::size_t column;
        std::vector<platform::SqliteValue> values;
    };

    std::string where_;
    std::vector<platform::SqliteValue> parameters_;
    std::vector<Test> tests_;
};

} // namespace quro
