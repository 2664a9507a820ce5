/*
 * Decides from header fields alone whether a GET may go to the cache, whether its 200 answer may
 * be kept, how long it stays fresh, and how to revalidate it and update it after a 304. Every
 * Cache-Control reading goes through forEachDirective and parseCacheControl. freshnessLifetime
 * falls back to Expires minus Date through parseHttpDate, and both isStorableAnswer and isFresh
 * build on it. The functions keep no state, so they may be called in any order.
 */
#include "platform/HttpCachePolicy.h"

#include "platform/HttpFieldText.h"

#include <array>
#include <ctime>

namespace quro::platform {
namespace {

// Splits "a, b=1, c=\"x,y\"" at the commas outside quotes.
template <class Visit> void forEachDirective(std::string_view value, Visit visit) {
    std::size_t start = 0;
    bool quoted = false;
    // The loop runs one index past the end so the last directive is flushed there; value[index] is
    // never read at that index because the size test comes first.
    for (std::size_t index = 0; index <= value.size(); ++index) {
        // A quote toggles the quoted state, so a comma inside "x,y" does not split; an unbalanced
        // quote turns the rest of the value into one directive.
        if (index < value.size() && value[index] == '"')
            quoted = !quoted;
        if (index == value.size() || (value[index] == ',' && !quoted)) {
            const auto directive = trimmedFieldValue(value.substr(start, index - start));
            const auto equals = directive.find('=');
            auto name = trimmedFieldValue(directive.substr(0, equals));
            // A directive without '=' gets an empty argument. Example: `no-cache, max-age="60"`
            // visits (no-cache, empty) and then (max-age, 60) once the quotes are stripped.
            auto argument = equals == std::string_view::npos ? std::string_view() : trimmedFieldValue(directive.substr(equals + 1));
            if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
                argument = argument.substr(1, argument.size() - 2);
            // Empty pieces, as from "a,,b" or a trailing comma, are skipped.
            if (!name.empty())
                visit(name, argument);
            start = index + 1;
        }
    }
}

bool hasValidator(const HttpResponse& response) {
    return response.valueForHTTPHeaderField("ETag") || response.valueForHTTPHeaderField("Last-Modified");
}

// Only directive names are compared, so for Vary each listed field name counts; a missing field
// gives false.
bool fieldListHas(const std::optional<std::string>& value, std::string_view wanted) {
    bool found = false;
    if (value)
        forEachDirective(*value, [&](std::string_view name, std::string_view) {
            found = found || HttpHeaders::namesEqual(name, wanted);
        });
    return found;
}

} // namespace

CacheControl parseCacheControl(std::string_view value) {
    CacheControl control;
    forEachDirective(value, [&](std::string_view name, std::string_view argument) {
        // A later max-age overrides an earlier one; a malformed one ("1.5", "-1", empty) keeps the
        // earlier value, or none.
        if (HttpHeaders::namesEqual(name, "no-store"))
            control.noStore = true;
        else if (HttpHeaders::namesEqual(name, "no-cache"))
            control.noCache = true;
        else if (HttpHeaders::namesEqual(name, "max-age"))
            if (const auto seconds = nonNegativeDecimal(argument))
                control.maxAge = std::chrono::seconds(*seconds);
    });
    return control;
}

std::optional<HttpCacheClock::time_point> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, English names whatever the locale.
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = trimmedFieldValue(text);
    // The length and separators pin the layout: day at 5, month at 8, year at 12, and time at 17,
    // 20 and 23. The weekday is not checked.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
        return std::nullopt;
    const auto day = nonNegativeDecimal(text.substr(5, 2));
    const auto year = nonNegativeDecimal(text.substr(12, 4));
    const auto hour = nonNegativeDecimal(text.substr(17, 2));
    const auto minute = nonNegativeDecimal(text.substr(20, 2));
    const auto second = nonNegativeDecimal(text.substr(23, 2));
    int month = -1;
    for (std::size_t index = 0; index < kMonths.size(); ++index)
        if (text.substr(8, 3) == kMonths[index])
            month = static_cast<int>(index);
    // A second of 60 is let through for a leap second.
    if (!day || !year || !hour || !minute || !second || month < 0 || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = static_cast<int>(*year) - 1900;
    fields.tm_mon = month;
    fields.tm_mday = static_cast<int>(*day);
    fields.tm_hour = static_cast<int>(*hour);
    fields.tm_min = static_cast<int>(*minute);
    fields.tm_sec = static_cast<int>(*second);
    // timegm reads the fields as UTC, which matches the required GMT suffix.
    return HttpCacheClock::from_time_t(::timegm(&fields));
}

bool mayUseCache(const HttpRequest& request) {
    if (request.method != "GET")
        return false;
    // A request with its own range or condition must reach the server as it stands, so it bypasses
    // the cache.
    for (const char* own : {"Range", "If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"})
        if (request.valueForHTTPHeaderField(own))
            return false;
    const auto control = request.valueForHTTPHeaderField("Cache-Control");
    return !control || !parseCacheControl(*control).noStore;
}

bool isStorableAnswer(const HttpRequest& request, const HttpResponse& response) {
    if (!mayUseCache(request) || response.statusCode != 200)
        return false;
    if (const auto control = response.valueForHTTPHeaderField("Cache-Control"); control && parseCacheControl(*control).noStore)
        return false;
    if (fieldListHas(response.valueForHTTPHeaderField("Vary"), "*"))
        return false;
    // An answer is kept only if it can be reused. For example, max-age=0 without an ETag or
    // Last-Modified is refused, since it could be neither served nor revalidated.
    return freshnessLifetime(response) > std::chrono::seconds(0) || hasValidator(response);
}

std::chrono::seconds freshnessLifetime(const HttpResponse& response) {
    if (const auto value = response.valueForHTTPHeaderField("Cache-Control")) {
        const auto control = parseCacheControl(*value);
        // no-cache forces revalidation on every use, even when a max-age is present.
        if (control.noCache)
            return std::chrono::seconds(0);
        if (control.maxAge)
            return *control.maxAge;
    }
    const auto expires = response.valueForHTTPHeaderField("Expires");
    const auto date = response.valueForHTTPHeaderField("Date");
    if (!expires || !date)
        return std::chrono::seconds(0);
    const auto expiresAt = parseHttpDate(*expires);
    const auto dated = parseHttpDate(*date);
    // Example: Date 08:49:37 and Expires 08:50:37 on the same day give 60 s; an Expires at or
    // before Date, or one that cannot be parsed, gives 0.
    if (!expiresAt || !dated || *expiresAt <= *dated)
        return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(*expiresAt - *dated);
}

bool isFresh(const HttpResponse& response, HttpCacheClock::time_point receivedAt, HttpCacheClock::time_point now) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - receivedAt);
    // A clock set back since the answer arrived counts as age 0 rather than extending freshness.
    if (age < std::chrono::seconds(0))
        age = std::chrono::seconds(0);
    // The server's Age adds to the local time held. Example: received 10 s ago with Age: 20 gives
    // 30 s, so the answer is fresh only while its lifetime exceeds 30 s.
    if (const auto value = response.valueForHTTPHeaderField("Age"))
        if (const auto seconds = nonNegativeDecimal(trimmedFieldValue(*value)))
            age += std::chrono::seconds(*seconds);
    return freshnessLifetime(response) > age;
}

HttpHeaders conditionalFields(const HttpResponse& response) {
    HttpHeaders fields;
    // Validators are copied as received, so a weak ETag goes out unchanged.
    if (const auto tag = response.valueForHTTPHeaderField("ETag"))
        fields.set("If-None-Match", *tag);
    if (const auto modified = response.valueForHTTPHeaderField("Last-Modified"))
        fields.set("If-Modified-Since", *modified);
    return fields;
}

HttpHeaders mergedAfterNotModified(const HttpHeaders& kept, const HttpHeaders& notModified) {
    HttpHeaders merged = kept;
    for (const auto& [name, value] : notModified.fields()) {
        // These framing fields describe the 304's own empty body, so they must not replace those
        // of the kept body.
        if (HttpHeaders::namesEqual(name, "Content-Length") || HttpHeaders::namesEqual(name, "Transfer-Encoding") ||
            HttpHeaders::namesEqual(name, "Content-Encoding") || HttpHeaders::namesEqual(name, "Content-Range"))
            continue;
        // set replaces every kept field of that name; a name the 304 repeats ends with its last
        // value.
        merged.set(name, value);
    }
    return merged;
}

} // namespace quro::platform
