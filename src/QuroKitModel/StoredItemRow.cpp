/*
 * Turns a BaseItemDto into the row of SQLite values that its table stores, and turns such a row
 * back into an item. Both directions walk the item's fields in order through visitFields.
 * RowWriter appends one value per field, chosen by the member's C++ type: plain columns for texts
 * and numbers, and transformer-archived blobs for lists, maps and records. RowReader consumes the
 * row with a running index in the same order, so the writer and the reader must see the same
 * fields. It also records whether every non-NULL value gave a value of the field's kind.
 * readStoredRow copies a range of a statement's columns for applyStoredItemRow.
 */
#include "QuroKitModel/StoredItemRow.h"

#include "QuroKitModel/ValueTransformer.h"
#include "platform/MessageError.h"

#include <type_traits>

namespace quro {

using platform::SqliteValue;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Null when the value is not a blob; structured fields are only read back from blobs.
const Bytes* blobOf(const SqliteValue& value) {
    return std::get_if<Bytes>(&value);
}

// Turns a transformer's refusal (no bytes) into a MessageError that names the transformer, so a
// row is not written with that field left out.
Bytes accepted(ItemFieldStorage storage, std::optional<ArchiveBytes> bytes) {
    if (!bytes)
        throw MessageError("the value transformer " + std::string(BaseItemDto::transformerName(storage)) +
                           " refused a value");
    return std::move(*bytes);
}

// Looks up the transformer by the storage's name on every call. A non-blob value or an unknown
// transformer gives none, which RowReader counts as unreadable unless the value was NULL.
std::optional<ObjectGraph> reverseTransformed(ItemFieldStorage storage, const SqliteValue& value) {
    const Bytes* bytes = blobOf(value);
    auto found = ValueTransformer::forName(BaseItemDto::transformerName(storage));
    if (!bytes || !found)
        return std::nullopt;
    return found->reverseTransformedValue(*bytes);
}

// Checked only after every named type has been ruled out, so it picks up the remaining optional
// lists of shared records.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Both members are references to the caller's row and transformer cache, so a writer must not
// outlive the storedItemRow call that made it.
struct RowWriter {
    StoredRow& row;
    ItemFieldTransformers& transformers;

    Bytes transformed(ItemFieldStorage storage, const ObjectGraph& graph) {
        return accepted(storage, transformers.forStorage(storage).transformedValue(graph));
    }
    // Lists and maps of texts are archived without a graph in between.
    Bytes transformed(ItemFieldStorage storage, const std::vector<std::string>& texts) {
        return accepted(storage, transformers.forStorage(storage).transformedStrings(texts));
    }
    Bytes transformed(ItemFieldStorage storage, const std::map<std::string, std::string>& texts) {
        return accepted(storage, transformers.forStorage(storage).transformedStringMap(texts));
    }

    // Called once per field, and appends exactly one value so the column count matches the field
    // count. Booleans become 1 or 0, integers widen to int64, floats widen to double, and an unset
    // optional becomes NULL. The last branch handles the user data record pointer, which is NULL
    // when empty.
    template <class T> void operator()(const ItemFieldInfo& info, const T& member) {
        if constexpr (std::is_same_v<T, std::string>)
            row.emplace_back(member);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>)
            row.push_back(member ? SqliteValue(*member) : SqliteValue());
        else if constexpr (std::is_same_v<T, bool>)
            row.emplace_back(std::int64_t(member ? 1 : 0));
        else if constexpr (std::is_integral_v<T>)
            row.emplace_back(static_cast<std::int64_t>(member));
        else if constexpr (std::is_floating_point_v<T>)
            row.emplace_back(static_cast<double>(member));
        else if constexpr (std::is_same_v<T, item_fields::OptionalTextList>)
            row.push_back(member ? SqliteValue(transformed(info.storage, *member)) : SqliteValue());
        else if constexpr (std::is_same_v<T, item_fields::TextMap>)
            row.emplace_back(transformed(info.storage, member));
        else if constexpr (std::is_same_v<T, item_fields::OptionalTextMap>)
            row.push_back(member ? SqliteValue(transformed(info.storage, *member)) : SqliteValue());
        else if constexpr (std::is_same_v<T, item_fields::NameIdPairList>)
            row.emplace_back(transformed(info.storage, ObjectGraph::array(member)));
        else if constexpr (IsOptional<T>::value)
            row.push_back(member ? SqliteValue(transformed(info.storage, ObjectGraph::array(*member))) : SqliteValue());
        else // the user data record
            row.push_back(member ? SqliteValue(transformed(info.storage, ObjectGraph(member))) : SqliteValue());
    }
};

// Reads forward from index 0; complete stays true until some non-NULL value fails to read.
struct RowReader {
    const StoredRow& row;
    std::size_t index = 0;
    bool complete = true;

    /// Notes a stored value that gave no value of the field's kind; NULL is a value read.
    template <class Read> auto read(const SqliteValue& value, Read&& result) {
        // A NULL that gives no value is expected for optional fields, so only a non-NULL miss
        // clears complete. For example, NULL in an optional text column leaves complete true,
        // while an integer there sets it false.
        if (!result && !std::holds_alternative<std::monostate>(value))
            complete = false;
        return std::forward<Read>(result);
    }

    template <class T> void operator()(const ItemFieldInfo& info, T& member) {
        // at throws std::out_of_range when the row holds fewer values than the item has fields,
        // for example when a statement was read with too small a count.
        const SqliteValue& value = row.at(index++);
        const auto* integer = std::get_if<std::int64_t>(&value);
        const auto* real = std::get_if<double>(&value);
        const auto* text = std::get_if<std::string>(&value);
        if constexpr (std::is_same_v<T, std::string>) {
            member = read(value, text) ? *text : std::string();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            member = read(value, text) ? std::optional<std::string>(*text) : std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
            // Any non-zero integer reads as true. A non-integer value reads as false and marks the
            // row incomplete.
            member = read(value, integer) && *integer != 0;
        } else if constexpr (std::is_integral_v<T>) {
            member = read(value, integer) ? static_cast<T>(*integer) : T{};
        } else if constexpr (std::is_floating_point_v<T>) {
            // A whole number in a real column reads as that number.
            member = real ? static_cast<T>(*real) : read(value, integer) ? static_cast<T>(*integer) : T{};
        } else if constexpr (std::is_same_v<T, item_fields::OptionalTextList>) {
            auto graph = reverseTransformed(info.storage, value);
            member = read(value, graph ? graph->asStrings() : std::nullopt);
        } else if constexpr (std::is_same_v<T, item_fields::TextMap>) {
            auto graph = reverseTransformed(info.storage, value);
            // For a non-optional map, both an unreadable blob and NULL give an empty map, but only
            // the unreadable blob marks the row incomplete.
            member = read(value, graph ? graph->asStringMap() : std::nullopt).value_or(T{});
        } else if constexpr (std::is_same_v<T, item_fields::OptionalTextMap>) {
            auto graph = reverseTransformed(info.storage, value);
            member = read(value, graph ? graph->asStringMap() : std::nullopt);
        } else if constexpr (std::is_same_v<T, item_fields::NameIdPairList>) {
            auto graph = reverseTransformed(info.storage, value);
            member = read(value, graph ? graph->template arrayOf<NameIdPair>() : std::nullopt).value_or(T{});
        } else if constexpr (IsOptional<T>::value) {
            // The element type is the pointee of the list's elements; for example,
            // optional<vector<shared_ptr<X>>> reads X records.
            auto graph = reverseTransformed(info.storage, value);
            using Element = typename T::value_type::value_type::element_type;
            member = read(value, graph ? graph->template arrayOf<Element>() : std::nullopt);
        } else {
            auto graph = reverseTransformed(info.storage, value);
            // The remaining field is the user data record; a failed read leaves it null.
            member = read(value, graph ? graph->template as<UserItemDataDto>() : nullptr);
        }
    }
};

} // namespace

StoredRow storedItemRow(const BaseItemDto& item) {
    ItemFieldTransformers transformers;
    return storedItemRow(item, transformers);
}

// Reserving fieldCount relies on visitFields visiting that many fields, one value each.
StoredRow storedItemRow(const BaseItemDto& item, ItemFieldTransformers& transformers) {
    StoredRow row;
    row.reserve(BaseItemDto::fieldCount);
    item.visitFields(RowWriter{row, transformers});
    return row;
}

// Fields after an unreadable one are still set, so the item is fully overwritten even when the
// answer is false.
bool applyStoredItemRow(const StoredRow& row, BaseItemDto& item) {
    RowReader reader{row};
    item.visitFields(reader);
    return reader.complete;
}

// Reads columns first through first+count-1; for example, first 1 with count 3 reads columns 1, 2
// and 3.
StoredRow readStoredRow(const platform::SqliteStatement& statement, int first, int count) {
    StoredRow row;
    row.reserve(static_cast<std::size_t>(count));
    for (int column = first; column < first + count; ++column)
        row.push_back(statement.column(column));
    return row;
}

} // namespace quro
