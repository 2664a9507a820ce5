// User defaults: a JSON settings file with typed reads, atomic writes and per-key change signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quro::platform {

/// One settings file (a JSON object of keys and values), kept in memory and written through on
/// every change: a temporary file in the same folder, fsync, then rename, so a crash leaves the
/// old or the new file, never a torn one. The file is created with mode 0600.
///
/// The file is read on first use. A file that is not a JSON object is renamed aside (to
/// "<name>.corrupt", or "<name>.corrupt.N" when that exists) with a log line in category
/// "Settings", and the store starts empty. A write whose file cannot be written (a full disk, say)
/// is logged and answers why; the value stays in memory for the rest of the process, and the next
/// write, even one that changes nothing, tries the file again.
///
/// Thread-safe: reads and writes may come from any thread. When a write returns, the file holds
/// its change (or a later state); reads never wait for the disk. There is one shared instance per file
/// in the process (`forFile`); an instance made directly reads the file as it is at its first use
/// and does not see later writes through other instances (tests use that to stand for a new run).
class SettingsStore {
public:
    using Value = nlohmann::json;
    /// Called after the key's value changed, on the thread that changed it, outside the store's
    /// locks, with the new value (none when removed). Not called when a write leaves the value as
    /// it was. An observer may write to the store and may add or remove observers, itself
    /// included. Two threads writing the same key at once may see their notifications in either
    /// order.
    using Observer = std::function<void(const std::optional<Value>& newValue)>;
    using ObserverId = std::uint64_t;
    /// Computes a key's new value from its current one (none: absent; answering none removes).
    using Change = std::function<std::optional<Value>(const std::optional<Value>& current)>;

    /// The standard suite of the current data root (DataRoot::settingsFile()), resolved on every
    /// call so that a new data root gets its own file.
    static SettingsStore& standard();
    /// The shared app-group suite of the current data root (DataRoot::groupSettingsFile()).
    static SettingsStore& group();
    /// The one shared instance for `file` (compared after making it absolute and normal).
    static SettingsStore& forFile(const std::filesystem::path& file);

    explicit SettingsStore(std::filesystem::path file);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::optional<Value> object(std::string_view key) const;
    /// The value when it is stored as text; none otherwise.
    std::optional<std::string> string(std::string_view key) const;
    /// The platform's boolean reading of the key's value (`booleanReading`); absent reads false.
    bool boolean(std::string_view key) const;

    /// A boolean as it is; a number as true when its whole part is non-zero; a text as true when
    /// it is "true" or "yes" in any letter case, or when it begins (after blanks and an optional
    /// sign) with digits that are not all zero; anything else, and none, false.
    static bool booleanReading(const std::optional<Value>& value);

    /// Stores `value` under `key`; a null value removes the key. Text that is not valid UTF-8 is
    /// stored with U+FFFD in place of each bad sequence. Each write answers why the file does not
    /// hold it; nothing when it does.
    std::error_code set(std::string_view key, Value value);
    std::error_code remove(std::string_view key);
    /// Reads and writes one key as one step: `change` runs under the store's lock (it must not
    /// call back into the store) and its answer becomes the new value.
    std::error_code update(std::string_view key, const Change& change);

    ObserverId observe(std::string_view key, Observer observer);
    /// After this returns the observer is not called again, except by a notification already
    /// running on another thread.
    void removeObserver(ObserverId id);

private:
    void load() const;
    /// Writes `text` unless a later version is already on disk; outside `mutex_`, so readers never
    /// wait for the disk.
    std::error_code persist(const std::string& text, std::uint64_t version);
    void notify(const std::string& key, const std::optional<Value>& value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Value values_ = Value::object();
    std::uint64_t version_ = 0; ///< under mutex_: counts changes
    std::mutex fileMutex_;
    std::uint64_t writtenVersion_ = 0; ///< under fileMutex_
    std::error_code writeError_;       ///< under fileMutex_: why the file lacks the latest change
    std::atomic<bool> unsaved_{false}; ///< the file lacks a change
    std::mutex observersMutex_;
    ObserverId nextObserverId_ = 1;
    std::multimap<std::string, std::pair<ObserverId, Observer>, std::less<>> observers_;
};

} // namespace quro::platform
