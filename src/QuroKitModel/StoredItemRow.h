// A library item as the values of its "BaseItemDto" row, in field order.
//
// Texts, numbers and booleans are plain values (an unset optional text is NULL); the structured
// fields are archived blobs by the value transformer that their storage names ("NameIdPair",
// "MediaSourceInfo", "UserItemDataDto", and the default one for lists and maps of texts). An unset
// optional value is NULL; "ImageTags", "AlbumArtists" and
// "ArtistItems" are always written and read back empty from NULL.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/ItemFieldTransformers.h"
#include "platform/SqliteStatement.h"

#include <vector>

namespace quro {

using StoredRow = std::vector<platform::SqliteValue>;

/// The row of `item`. Throws MessageError when a transformer is missing or refuses a value.
StoredRow storedItemRow(const BaseItemDto& item);
/// The same, with the transformers looked up through `transformers`, which may serve many rows.
StoredRow storedItemRow(const BaseItemDto& item, ItemFieldTransformers& transformers);

/// Sets every field of `item` from `row` (as made by `storedItemRow` or read from the table). A value
/// that does not read (a damaged blob, a value of another type) gives the field's empty value, and
/// the answer is then false.
bool applyStoredItemRow(const StoredRow& row, BaseItemDto& item);

/// Reads `count` columns from `first` on of the current row of `statement`.
StoredRow readStoredRow(const platform::SqliteStatement& statement, int first, int count);

} // namespace quro
