// User defaults: a JSON settings file with typed reads, atomic writes and per-key change signals.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

/// One settings file, kept in memory and written through on every change (temporary file, then
/// rename, so a crash leaves the old or the new file, never a torn one). Thread-safe: reads and
/// writes may come from any thread. There is one instance per file in the process.
class SettingsStore {
public:
    using Value = nlohmann::json;
    /// Called after the key's value changed, on the thread that changed it, outside the store's lock,
    /// with the new value (none when removed).
    using Observer = std::function<void(const std::optional<Value>& newValue)>;
    using ObserverId = std::uint64_t;

    /// The standard suite of the current data root (DataRoot::settingsFile()).
    static SettingsStore& standard();
    /// The shared app-group suite of the current data root (DataRoot::groupSettingsFile()).
    static SettingsStore& group();
    /// The one instance for `file`.
    static SettingsStore& forFile(const std::filesystem::path& file);

    explicit SettingsStore(std::filesystem::path file);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::optional<Value> object(std::string_view key) const;
    /// The value when it is stored as text; none otherwise.
    std::optional<std::string> string(std::string_view key) const;
    /// The platform's boolean reading: a boolean as it is, a number as non-zero, a text as true when
    /// it is "true" or "yes" in any case or starts with a non-zero digit; anything else false.
    bool boolean(std::string_view key) const;

    void set(std::string_view key, Value value);
    void remove(std::string_view key);

    ObserverId observe(std::string_view key, Observer observer);
    void removeObserver(ObserverId id);

private:
    void load();
    void persist() const;
    void notify(const std::string& key, const std::optional<Value>& value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    Value values_ = Value::object();
    std::mutex observersMutex_;
    ObserverId nextObserverId_ = 1;
    std::multimap<std::string, std::pair<ObserverId, Observer>, std::less<>> observers_;
};

} // namespace quro::platform
