// The bytes a background session keeps on disk, for tests that look for what must not be there.
#pragma once

#include "platform/BackgroundTaskStore.h"

#include "support/FileBytes.h"

#include <string>

namespace quro::testing {

/// The session's database and its write-ahead log, as bytes.
inline std::string backgroundStoreBytes(const std::string& sessionIdentifier) {
    const auto store = platform::BackgroundTaskStore::fileFor(sessionIdentifier);
    return fileBytes(store) + fileBytes(store.string() + "-wal");
}

} // namespace quro::testing
