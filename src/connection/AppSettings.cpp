/*
 * Reads and writes the user's settings through the standard settings store, turning stored texts
 * into typed values. Each getter reads its key afresh and maps an absent or unreadable text to
 * that key's default. The list readers share split, and the two skip lengths share signedDecimal.
 * observeText wraps every observer so that callers see only the stored text, or none.
 */
#include "connection/AppSettings.h"

#include "platform/Json.h"
#include "platform/MessageError.h"

#include <charconv>

namespace quro {

namespace {

// Milliseconds that both skip lengths answer when their text is absent or not a decimal number.
constexpr std::int64_t kDefaultSkipLength = 10000;

// Keeps empty pieces, so separators at the ends or in a row give empty ids.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Example: "a,,b," split at "," gives "a", "", "b", "". An empty text gives one empty piece,
    // never an empty list.
    for (;;) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, found - start));
        // The search resumes past the whole separator, so "a|||b" split at "||" gives "a" and
        // "|b".
        start = found + separator.size();
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts only an optional sign followed by at least one digit: "+12" gives 12 and "-7" gives -7,
// while "", "+", " 5" and "5ms" give none.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (!isDigit(c))
            return std::nullopt;
    // from_chars takes "-" but not "+"; the sign was checked above.
    const std::string_view parsed = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // from_chars reports an error for digits beyond the 64-bit range, such as
    // "9223372036854775808", and that text then reads as absent.
    if (error != std::errc() || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

} // namespace

AppSettings::AppSettings()
    : userDefault(platform::SettingsStore::standard()) {}

std::error_code AppSettings::setValue(std::string_view key, std::string_view value) {
    return userDefault.set(key, std::string(value));
}

std::optional<std::string> AppSettings::text(std::string_view key) const {
    return userDefault.string(key);
}

std::error_code AppSettings::removeValue(std::string_view key) {
    return userDefault.remove(key);
}

std::vector<std::string> AppSettings::cameraUploadServers() const {
    const auto text = userDefault.string("cameraUploadServers");
    if (!text)
        return {};
    // A stored empty text still yields one empty id here, unlike in cameraUploadFolders.
    return split(*text, ",");
}

std::vector<std::string> AppSettings::cameraUploadFolders() const {
    const auto text = userDefault.string("cameraUploadFolders");
    if (!text || text->empty())
        return {};
    // Album names may hold any text, "||" too: the page stores a JSON array. A text that is no
    // array of texts is the earlier form, joined with "||".
    if (text->front() == '[') {
        // Only a text that opens with "[" is tried as JSON; a failed decode falls through to the
        // "||" split of the whole text.
        try {
            return json::decode<std::vector<std::string>>(*text);
        } catch (const std::exception&) {
        }
    }
    return split(*text, "||");
}

bool AppSettings::cameraUploadAllFolders() const {
    // value_or maps an absent key to false, and any text other than exactly "true" ("TRUE"
    // included) is false too.
    return userDefault.string("cameraUploadAllFolders").value_or("false") == "true";
}

bool AppSettings::getSyncOnlyOnWifi() const {
    // Comparing the optional with "false" is true when the key is absent, so Wi-Fi-only is the
    // default.
    return userDefault.string("syncOnlyOnWifi") != "false";
}

std::optional<std::string> AppSettings::photoLibraryRoot() const { return userDefault.string("photoLibraryRoot"); }

bool AppSettings::cameraUploadOnlyOnWifi() const {
    return userDefault.string("cameraUploadOnlyOnWifi") != "false";
}

bool AppSettings::cameraUploadProgressEnabled() const {
    return userDefault.string("cameraUploadProgressEnabled").value_or("false") == "true";
}

bool AppSettings::getDownloadProgressEnabled() const {
    return userDefault.string("downloadProgressEnabled").value_or("false") == "true";
}

std::vector<std::string> AppSettings::getSaveStreamServers() const {
    // An absent key reads as the empty text, so the answer always holds at least one id.
    return split(userDefault.string("saveStreamServers").value_or(""), ",");
}

std::int64_t AppSettings::getSkipForwardLength() const {
    return signedDecimal(userDefault.string("skipForwardLength").value_or("")).value_or(kDefaultSkipLength);
}

std::int64_t AppSettings::getSkipBackLength() const {
    return signedDecimal(userDefault.string("skipBackLength").value_or("")).value_or(kDefaultSkipLength);
}

SubtitleStyles AppSettings::getSubtitleStyles() const {
    const auto text = userDefault.string("localplayersubtitleappearance3");
    if (!text)
        return {};
    try {
        // Only MessageError is caught; a failed decode answers the same defaults as an absent key.
        return SubtitleStyles::decode(std::string_view(*text));
    } catch (const MessageError&) {
        return {};
    }
}

bool AppSettings::getSyncActive() const {
    return userDefault.boolean("syncActive");
}

void AppSettings::setSyncActive(bool active) {
    userDefault.set("syncActive", active);
}

AppSettings::ObserverId AppSettings::observeCameraUploadServers(TextObserver observer) {
    return observeText("cameraUploadServers", std::move(observer));
}

AppSettings::ObserverId AppSettings::observeCameraUploadProgressEnabled(TextObserver observer) {
    return observeText("cameraUploadProgressEnabled", std::move(observer));
}

void AppSettings::removeObserver(ObserverId id) {
    userDefault.removeObserver(id);
}

AppSettings::ObserverId AppSettings::observeText(std::string_view key, TextObserver observer) {
    return userDefault.observe(
        key, [observer = std::move(observer)](const std::optional<platform::SettingsStore::Value>& value) {
            if (value && value->is_string())
                observer(value->get<std::string>());
            else
                observer(std::nullopt);
        });
}

std::string AppSettings::castReceiverApplicationId() const {
    auto text = userDefault.string("castReceiverApplicationId").value_or("");
    // Any length other than eight characters, the absent key's empty text included, gives the
    // default.
    if (text.size() != 8)
        return kDefaultCastReceiverApplicationId;
    for (auto& c : text) {
        // Lower-case hex digits are raised in place, so "0a1b2c3d" is answered as "0A1B2C3D"; any
        // other character gives the default.
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return kDefaultCastReceiverApplicationId;
    }
    return text;
}

} // namespace quro
