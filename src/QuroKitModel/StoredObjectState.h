// Where a downloaded-item or offline-action record lives in the offline store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace quro {

class OfflineStoreContext;

/// Empty for a record that belongs to no context. Only the store's context sets it.
struct StoredObjectState {
    std::weak_ptr<OfflineStoreContext> context;
    /// The row of the saved record; none until it has been saved.
    std::optional<std::int64_t> objectId;
};

} // namespace quro
