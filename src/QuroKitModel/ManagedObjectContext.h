// How records meet the offline store while they are decoded.
//
// A decoder carries the store's context in its user info under
// `CodingUserInfoKey::managedObjectContext`, as a std::shared_ptr<ManagedObjectContext>. A record
// decoded through such a decoder is taken into that context; a decoder without one (or with a value
// of another type under the key) makes plain records that belong to no context.
#pragma once

#include <memory>

namespace quro {

class BaseItemDto;

struct CodingUserInfoKey {
    static constexpr const char* managedObjectContext = "managedObjectContext";
};

/// The store's set of live objects, implemented by the offline store. Called on the thread that
/// decodes, which the store requires to be its own.
class ManagedObjectContext {
public:
    virtual ~ManagedObjectContext() = default;

    /// Takes in an item that a decoder has just created, before any of its fields is read.
    virtual void insert(const std::shared_ptr<BaseItemDto>& item) = 0;

    /// The decoding of an item taken in by `insert` failed; its fields are partly set. The item is
    /// not used by the decoder afterwards.
    virtual void decodingFailed(const std::shared_ptr<BaseItemDto>& item) = 0;
};

} // namespace quro
