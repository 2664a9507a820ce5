// The user's decisions about server certificates, in a file of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quro::platform {

/// Integers keyed by text, kept in DataRoot::trustFile() (one JSON object), apart from the
/// settings that the page can write. Every read takes the file as it is now; every write replaces
/// it atomically (temporary file, fsync, rename; mode 0600). A file that is not a JSON object reads
/// as empty and is set aside as "trust.json.corrupt" at the next write. Failures are logged in
/// category "TrustStore" and never reported. Thread-safe.
class TrustStore {
public:
    /// None when nothing, or no integer, is stored under `key`.
    static std::optional<std::int64_t> value(std::string_view key);
    static void setValue(std::string_view key, std::int64_t value);
};

} // namespace quro::platform
