/*
 * Implements the keychain in one JSON file: an object whose "items" array lists every item, with
 * the value base64-encoded. Each operation checks its attributes, takes the instance mutex and
 * reads the whole file with load. It then changes the list in memory and writes the whole list
 * back with store, but only when something changed. Nothing is cached between calls. Every
 * operation returns a failed load status before storing, so a file that does not load is never
 * written over.
 */
#include "platform/KeychainFile.h"

#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quro::platform {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using Items = std::vector<KeychainItem>;

// Result of load. Items are filled only when the status is success, and a missing file also counts
// as success with no items.
struct Loaded {
    int status = KeychainStatus::success;
    Items items;
};

// Text stored for each accessibility. Any other text in the file makes itemFromJson throw, which
// load reports as decode.
constexpr std::string_view kAccessibleDefault = "default";
constexpr std::string_view kAccessibleAfterFirstUnlock = "afterFirstUnlock";

// Throws out_of_range when the member is missing and type_error when it is not a JSON string; load
// catches both and answers decode.
const std::string& textMember(const Json& object, const char* name) {
    return object.at(name).get_ref<const std::string&>();
}

// Every member must be present with its exact JSON type. For example, "synchronizable": "true" (a
// string, not a boolean) fails get_ref and makes the whole file answer decode.
KeychainItem itemFromJson(const Json& object) {
    KeychainItem item;
    item.account = textMember(object, "account");
    item.generic = textMember(object, "generic");
    item.accessGroup = textMember(object, "accessGroup");
    item.synchronizable = object.at("synchronizable").get_ref<const bool&>();
    const auto& accessible = textMember(object, "accessible");
    if (accessible == kAccessibleAfterFirstUnlock)
        item.accessible = KeychainAccessibility::afterFirstUnlock;
    else if (accessible != kAccessibleDefault)
        throw std::invalid_argument("unknown accessibility");
    // decodeBase64 answers an empty optional for text that is not base64, and that is turned into
    // a throw here so load answers decode.
    auto value = decodeBase64(textMember(object, "value"));
    if (!value)
        throw std::invalid_argument("value is not base64");
    item.value = std::move(*value);
    return item;
}

Json itemToJson(const KeychainItem& item) {
    return Json{
        {"account", item.account},
        {"generic", item.generic},
        {"accessGroup", item.accessGroup},
        {"synchronizable", item.synchronizable},
        {"accessible", item.accessible == KeychainAccessibility::afterFirstUnlock
                           ? kAccessibleAfterFirstUnlock
                           : kAccessibleDefault},
        {"value", encodeBase64(item.value)},
    };
}

// Reads and parses the whole file. Any failure discards every item, so callers never act on a
// partial list.
Loaded load(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Loaded{} : Loaded{KeychainStatus::io, {}};
    std::string text;
    char buffer[8192];
    ssize_t count = 0;
    // Reads until end of file (0) or an error, retrying reads interrupted by a signal. When the
    // loop ends, count is negative only for a real read error.
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
        if (count > 0)
            text.append(buffer, static_cast<size_t>(count));
    ::close(fd);
    if (count < 0)
        return {KeychainStatus::io, {}};

    Loaded loaded;
    try {
        const auto document = Json::parse(text);
        const auto& list = document.at("items");
        if (!list.is_array())
            return {KeychainStatus::decode, {}};
        for (const auto& object : list)
            loaded.items.push_back(itemFromJson(object));
        // Attributes are checked after parsing, because a query could never be given such text. A
        // file holding one is treated as not a keychain file rather than being partly used.
        for (const auto& item : loaded.items)
            if (!isKeychainAttributeText(item.account) || !isKeychainAttributeText(item.generic) ||
                !isKeychainAttributeText(item.accessGroup))
                return {KeychainStatus::decode, {}};
    } catch (const std::exception&) {
        // Parse errors, a missing "items" member and bad members all land here; the file is left
        // as it is.
        return {KeychainStatus::decode, {}};
    }
    return loaded;
}

int store(const fs::path& file, const Items& items) {
    std::string text;
    try {
        Json list = Json::array();
        for (const auto& item : items)
            list.push_back(itemToJson(item));
        // nlohmann's dump throws on strings that are not valid UTF-8. The attributes were checked
        // before and the value is base64, so this maps only that throw to param.
        text = Json{{"items", std::move(list)}}.dump(2) + "\n";
    } catch (const std::exception&) {
        return KeychainStatus::param;
    }

    std::error_code ignored;
    // A failure here is ignored on purpose: if the folder is missing, the write that follows fails
    // and answers io.
    platform::createPrivateFolders(file.parent_path(), ignored);
    // Mode 0600 from the start: the values are never readable by others, not even while written.
    return writeFileAtomically(file, text) ? KeychainStatus::io : KeychainStatus::success;
}

// Only the attributes are checked; the value may be any bytes because it is stored base64-encoded.
bool isValid(const KeychainQuery& query) {
    return isKeychainAttributeText(query.account) && isKeychainAttributeText(query.generic) &&
           isKeychainAttributeText(query.accessGroup);
}

bool isValid(const KeychainItem& item) {
    return isKeychainAttributeText(item.account) && isKeychainAttributeText(item.generic) &&
           isKeychainAttributeText(item.accessGroup);
}

} // namespace

KeychainFile::KeychainFile(fs::path file)
    : file_(std::move(file)) {}

// Checks run before the lock, so a param answer never touches the file. The duplicate test ignores
// the generic attribute and the accessibility: an item {account "a", group "g", not
// synchronizable} is refused even if its generic differs from the stored one.
int KeychainFile::add(const KeychainItem& item) {
    if (!isValid(item))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    auto loaded = load(file_);
    if (loaded.status != KeychainStatus::success)
        return loaded.status;
    const bool duplicate =
        std::any_of(loaded.items.begin(), loaded.items.end(), [&](const KeychainItem& existing) {
            return existing.account == item.account && existing.accessGroup == item.accessGroup &&
                   existing.synchronizable == item.synchronizable;
        });
    if (duplicate)
        return KeychainStatus::duplicateItem;
    loaded.items.push_back(item);
    return store(file_, loaded.items);
}

// Changes every matching item in one pass and stores once. With no match the file is not written
// at all.
int KeychainFile::update(const KeychainQuery& query, const KeychainChanges& changes) {
    if (!isValid(query))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    auto loaded = load(file_);
    if (loaded.status != KeychainStatus::success)
        return loaded.status;
    bool found = false;
    for (auto& item : loaded.items) {
        if (!query.matches(item))
            continue;
        found = true;
        item.value = changes.value;
        if (changes.accessible)
            item.accessible = *changes.accessible;
    }
    if (!found)
        return KeychainStatus::itemNotFound;
    return store(file_, loaded.items);
}

// Answers the first match in file order. That is the order of adding, because add appends and
// update keeps positions.
KeychainMatch KeychainFile::copyMatchingOne(const KeychainQuery& query) {
    if (!isValid(query))
        return {KeychainStatus::param, std::nullopt};
    std::lock_guard lock(mutex_);
    auto loaded = load(file_);
    if (loaded.status != KeychainStatus::success)
        return {loaded.status, std::nullopt};
    for (auto& item : loaded.items)
        if (query.matches(item))
            return {KeychainStatus::success, std::move(item)};
    return {KeychainStatus::itemNotFound, std::nullopt};
}

// erase_if answers how many were removed; zero means nothing matched and nothing is written.
int KeychainFile::deleteMatching(const KeychainQuery& query) {
    if (!isValid(query))
        return KeychainStatus::param;
    std::lock_guard lock(mutex_);
    auto loaded = load(file_);
    if (loaded.status != KeychainStatus::success)
        return loaded.status;
    if (std::erase_if(loaded.items, [&](const KeychainItem& item) { return query.matches(item); }) == 0)
        return KeychainStatus::itemNotFound;
    return store(file_, loaded.items);
}

// Synchronizable items stay in the file. There is no attribute to check, so no param answer is
// possible.
int KeychainFile::deleteAllGenericPasswords() {
    std::lock_guard lock(mutex_);
    auto loaded = load(file_);
    if (loaded.status != KeychainStatus::success)
        return loaded.status;
    if (std::erase_if(loaded.items, [](const KeychainItem& item) { return !item.synchronizable; }) == 0)
        return KeychainStatus::itemNotFound;
    return store(file_, loaded.items);
}

} // namespace quro::platform
