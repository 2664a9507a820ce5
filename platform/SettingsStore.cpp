/*
 * Keeps one JSON object per settings file in memory, reading it under mutex_ on first use and
 * renaming a file that is not an object aside. Every write goes through update: the new value is
 * computed, stored and serialized under mutex_ with a rising version, then persist writes the text
 * under fileMutex_, skipping versions a later write already covered, and then the key's observers
 * are called outside every lock. forFile keeps one never-destroyed instance per normalized
 * absolute path, so callers share memory, versions and observers.
 */
#include "platform/SettingsStore.h"

#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/PrivateFiles.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quro::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "Settings";
// Bounds the search for a free aside name: ".corrupt", then ".corrupt.1" to ".corrupt.999".
constexpr int kMaxCorruptCopies = 1000;

std::string errnoText(int error) {
    return std::strerror(error);
}

// Text that the file could not hold as it is (bad UTF-8) is stored the way it will read back.
SettingsStore::Value sanitized(SettingsStore::Value value) {
    // dump throws type_error on invalid UTF-8 under its default strict handling; valid values come
    // back unchanged.
    try {
        (void)value.dump();
        return value;
    } catch (const nlohmann::json::type_error&) {
        // Dumping with the replace handler puts U+FFFD for each bad sequence, and parsing that
        // text back gives the value a later read of the file will see.
        return SettingsStore::Value::parse(
            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

std::string sanitizedKey(std::string_view key) {
    // Keys get the same cleaning, so the key in memory matches the one the dumped file holds.
    return sanitized(SettingsStore::Value(std::string(key))).get<std::string>();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerName) {
    if (text.size() != lowerName.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lowerName[i])
            return false;
    return true;
}

// The word check covers the whole text, so " true" reads false, while the digit scan skips blanks
// and one sign: "  -007" reaches 7 and reads true, "0x1" stops at 'x' and reads false.
bool textReadsTrue(std::string_view text) {
    if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes"))
        return true;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (text[i] != '0')
            return true;
    return false;
}

enum class ReadOutcome { read, absent, failed };

ReadOutcome readWholeFile(const fs::path& file, std::string& text, int& error) {
    // A link in its place is not followed: it may lead to another account's file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        // A missing file, or a path part that is not a folder, means no settings yet rather than
        // an error; a refused link counts as failed.
        return error == ENOENT || error == ENOTDIR ? ReadOutcome::absent : ReadOutcome::failed;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR)
                continue;
            error = errno;
            ::close(fd);
            return ReadOutcome::failed;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ReadOutcome::read;
}

// Keeps every earlier unreadable copy rather than replacing one with the next.
fs::path freeCorruptName(const fs::path& file) {
    const std::string base = file.string() + ".corrupt";
    std::error_code ignored;
    if (!fs::exists(base, ignored))
        return base;
    for (int n = 1; n < kMaxCorruptCopies; ++n) {
        fs::path candidate = base + "." + std::to_string(n);
        if (!fs::exists(candidate, ignored))
            return candidate;
    }
    // When all thousand names are taken, the plain ".corrupt" name is used again.
    return base;
}

} // namespace

SettingsStore& SettingsStore::standard() {
    return forFile(DataRoot::settingsFile());
}

SettingsStore& SettingsStore::group() {
    return forFile(DataRoot::groupSettingsFile());
}

SettingsStore& SettingsStore::forFile(const fs::path& file) {
    // Never destroyed: services may still write settings while other statics are torn down.
    static NoDestructor<std::mutex> registryMutex;
    static NoDestructor<std::map<fs::path, std::unique_ptr<SettingsStore>>> registry;
    std::error_code ignored;
    // Relative and absolute spellings of one file share an entry; when absolute fails it answers
    // empty and the path as given, normalized, is used.
    fs::path key = fs::absolute(file, ignored).lexically_normal();
    if (key.empty())
        key = file.lexically_normal();
    std::lock_guard lock(*registryMutex);
    // The map holds unique pointers, so returned references stay valid as later files are added.
    auto& slot = (*registry)[key];
    if (!slot)
        slot = std::make_unique<SettingsStore>(key);
    return *slot;
}

SettingsStore::SettingsStore(fs::path file)
    : file_(std::move(file)) {}

void SettingsStore::load() const {
    if (loaded_)
        return;
    // Set before reading, so a missing, unreadable or corrupt file is dealt with once and not read
    // again by this instance.
    loaded_ = true;
    std::string text;
    int error = 0;
    switch (readWholeFile(file_, text, error)) {
    case ReadOutcome::absent:
        return;
    case ReadOutcome::failed:
        log("Could not read settings file " + file_.string() + ": " + errnoText(error), kCategory);
        return;
    case ReadOutcome::read:
        break;
    }
    // Parsing without exceptions yields a discarded value on bad text, which, like an array or a
    // number, is not an object and sends the file aside.
    Value parsed = Value::parse(text, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    const fs::path aside = freeCorruptName(file_);
    std::error_code renameError;
    // Whether or not the rename works, values_ stays the empty object.
    fs::rename(file_, aside, renameError);
    if (renameError)
        log("Settings file " + file_.string() +
                " is not a JSON object and could not be moved aside: " + renameError.message(),
            kCategory);
    else
        log("Settings file " + file_.string() + " is not a JSON object; kept as " + aside.string() +
                " and started empty",
            kCategory);
}

std::error_code SettingsStore::persist(const std::string& text, std::uint64_t version) {
    std::lock_guard lock(fileMutex_);
    // A later state, this change included, was written meanwhile: its outcome is this one's.
    if (version <= writtenVersion_)
        return writeError_;
    // Recorded under fileMutex_ before writing: if versions 5 and 6 race and 6 takes the lock
    // first, 5 returns 6's outcome, since 6's text already holds 5's change.
    writtenVersion_ = version;
    const fs::path folder = file_.parent_path();
    std::error_code ignored;
    // A folder error is not reported on its own; only the write's error is returned and logged.
    platform::createPrivateFolders(folder, ignored);
    writeError_ = writeFileAtomically(file_, text);
    // This flag is what makes update write again after a failure even when nothing changed.
    unsaved_.store(static_cast<bool>(writeError_));
    if (writeError_)
        log("Could not write settings file " + file_.string() + ": " + writeError_.message(), kCategory);
    return writeError_;
}

std::optional<SettingsStore::Value> SettingsStore::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    load();
    const auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    return *found;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    load();
    const auto found = values_.find(key);
    // Numbers and booleans are not turned into text; only stored strings answer.
    if (found == values_.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

bool SettingsStore::boolean(std::string_view key) const {
    return booleanReading(object(key));
}

bool SettingsStore::booleanReading(const std::optional<Value>& value) {
    if (!value)
        return false;
    switch (value->type()) {
    case Value::value_t::boolean:
        return value->get<bool>();
    case Value::value_t::number_integer:
        return value->get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
        return value->get<std::uint64_t>() != 0;
    case Value::value_t::number_float: {
        const double number = value->get<double>();
        // Only the whole part counts: 0.9 reads false, -1.5 reads true, NaN false.
        return !std::isnan(number) && std::trunc(number) != 0.0;
    }
    case Value::value_t::string:
        return textReadsTrue(value->get_ref<const std::string&>());
    default:
        // Null, arrays, objects and binary values read false.
        return false;
    }
}

std::error_code SettingsStore::set(std::string_view key, Value value) {
    return update(key, [&value](const std::optional<Value>&) -> std::optional<Value> {
        if (value.is_null())
            return std::nullopt;
        return std::move(value);
    });
}

std::error_code SettingsStore::remove(std::string_view key) {
    return update(key, [](const std::optional<Value>&) -> std::optional<Value> { return std::nullopt; });
}

std::error_code SettingsStore::update(std::string_view key, const Change& change) {
    // Cleaned before the lock, so lookup, storage and notification all use the key as the file
    // will hold it.
    const std::string name = sanitizedKey(key);
    std::optional<Value> next;
    bool changed = false;
    std::string text;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        load();
        std::optional<Value> current;
        // A copy, so change and the comparison below see the old value after values_ is updated.
        if (const auto found = values_.find(name); found != values_.end())
            current = *found;
        // Assigned in place: moving a json out of an optional trips a false maybe-uninitialized
        // warning in GCC 12 at -O2.
        if (auto changed = change(current); changed && !changed->is_null())
            next.emplace(sanitized(std::move(*changed)));
        // Presence is compared first, then the values; setting an equal value leaves changed
        // false.
        changed = next.has_value() != current.has_value() || (next && *next != *current);
        // A value the file lacks is written again, so that its writer hears whether it now holds it.
        if (!changed && !unsaved_.load())
            return {};
        if (next)
            values_[name] = *next;
        else
            values_.erase(name);
        // Serialized under mutex_, so the text and its version describe the same state.
        text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // Versions rise in the order states are made under mutex_, which lets persist drop older
        // texts.
        version = ++version_;
    }
    // Outside mutex_: readers are not held up while the file is written.
    const auto error = persist(text, version);
    // Observers hear only real changes and only after the write was tried; a failed write still
    // notifies, since memory holds the new value.
    if (changed)
        notify(name, next);
    return error;
}

SettingsStore::ObserverId SettingsStore::observe(std::string_view key, Observer observer) {
    std::lock_guard lock(observersMutex_);
    // Ids start at 1 and only rise, so a removed id is not handed out again.
    const ObserverId id = nextObserverId_++;
    observers_.emplace(std::string(key), std::make_pair(id, std::move(observer)));
    return id;
}

void SettingsStore::removeObserver(ObserverId id) {
    std::lock_guard lock(observersMutex_);
    // A linear scan, because the map is keyed by setting name rather than id; an unknown id does
    // nothing.
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->second.first == id) {
            observers_.erase(it);
            return;
        }
    }
}

void SettingsStore::notify(const std::string& key, const std::optional<Value>& value) {
    // Copies the key's observers so they run without observersMutex_ held and may add or remove
    // observers.
    std::vector<std::pair<ObserverId, Observer>> snapshot;
    {
        std::lock_guard lock(observersMutex_);
        const auto [first, last] = observers_.equal_range(key);
        for (auto it = first; it != last; ++it)
            snapshot.push_back(it->second);
    }
    for (const auto& [id, observer] : snapshot) {
        // An earlier observer of this round may have removed this one.
        bool stillObserving = false;
        {
            // Checked under the lock for each observer; one added during this round is not in the
            // snapshot and waits for the next change.
            std::lock_guard lock(observersMutex_);
            const auto [first, last] = observers_.equal_range(key);
            for (auto it = first; it != last && !stillObserving; ++it)
                stillObserving = it->second.first == id;
        }
        if (stillObserving)
            observer(value);
    }
}

} // namespace quro::platform
