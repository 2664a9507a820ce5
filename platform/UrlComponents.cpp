/*
 * Splits and rebuilds URLs, using libcurl's URL parser for structure and hand-written scanning for
 * query items. parse lets curl validate the text, then keeps the URL without its query and
 * fragment, plus the raw query and fragment. rebuild joins these into text_ and runs again after
 * each change. The static helpers work on raw text: replacingQueryValues walks the '&'-separated
 * items before any '#'. It matches names after percent-decoding and without ASCII case, through
 * namesMatch, and rewrites only values. percentEncode takes a predicate for which bytes to keep,
 * so query components and path segments share one encoder.
 */
#include "platform/UrlComponents.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace quro::platform {

namespace {

// Keeps letters, digits and the listed marks. '&', '=', '+', '#', '%' and space are always
// encoded, so an encoded component cannot split or end a query.
bool isQueryComponentCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns none when curl has no such part, so callers can tell an absent query from an empty one.
// The curl-allocated string is freed after copying.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

// ASCII only and independent of the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for any character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = asciiLower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/// True when `raw`, percent-decoded, is `name` but for ASCII letter case.
bool namesMatch(std::string_view raw, std::string_view name) {
    const auto decoded = UrlComponents::percentDecode(raw);
    return decoded.size() == name.size() &&
           std::equal(decoded.begin(), decoded.end(), name.begin(), [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

/// `url` with the value of each query item whose raw name `matches` replaced by `value`.
template <class Matches> std::string replacingQueryValues(std::string_view url, Matches&& matches, std::string_view value) {
    // When there is no '#', npos is clamped to the size. '?' is searched for only before the
    // fragment, so a '?' inside the fragment is ignored.
    const auto fragment = std::min(url.find('#'), url.size());
    const auto question = url.substr(0, fragment).find('?');
    if (question == std::string_view::npos)
        return std::string(url);
    std::string result(url.substr(0, question + 1));
    const auto query = url.substr(question + 1, fragment - question - 1);
    // Using <= lets an empty query or a trailing '&' still give an empty last item. For example,
    // "a=1&" gives "a=1" and "". The loop ends when `begin` passes the size.
    for (std::size_t begin = 0; begin <= query.size();) {
        const auto end = std::min(query.find('&', begin), query.size());
        const auto item = query.substr(begin, end - begin);
        const auto equals = item.find('=');
        // Only the first '=' splits an item, and an item without '=' is copied unchanged. For
        // example, clearing "t" turns "?T=abc&x" into "?T=&x".
        if (equals != std::string_view::npos && matches(item.substr(0, equals)))
            result.append(item.substr(0, equals + 1)).append(value);
        else
            result.append(item);
        // '&' is put back only between items, so the number of items is kept.
        if (end < query.size())
            result += '&';
        begin = end + 1;
    }
    result.append(url.substr(fragment));
    return result;
}

} // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    // Embedded NUL is refused because curl takes a C string.
    if (!handle || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    // Schemes that curl does not support are accepted, and the path is kept exactly, without
    // removing dot segments.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    auto query = part(handle.get(), CURLUPART_QUERY);
    auto fragment = part(handle.get(), CURLUPART_FRAGMENT);
    // Clearing the query and fragment in the handle and then reading the whole URL yields
    // everything before them.
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto withoutQuery = part(handle.get(), CURLUPART_URL);
    if (!withoutQuery)
        return std::nullopt;
    // has_value separates a URL that ends in "?" with an empty query from one with no query.
    return UrlComponents(std::move(*withoutQuery), query.value_or(""), fragment.value_or(""), query.has_value());
}

UrlComponents::UrlComponents(std::string withoutQuery, std::string query, std::string fragment, bool hasQuery)
    : withoutQuery_(std::move(withoutQuery))
    , query_(std::move(query))
    , fragment_(std::move(fragment))
    , hasQuery_(hasQuery) {
    rebuild();
}

// Replaces the whole query. An empty list still sets hasQuery_, so the text ends in "?".
void UrlComponents::setQueryItems(const std::vector<QueryItem>& items) {
    query_.clear();
    for (const auto& [name, value] : items) {
        if (!query_.empty())
            query_ += '&';
        query_ += percentEncodeQueryComponent(name) + "=" + percentEncodeQueryComponent(value);
    }
    hasQuery_ = true;
    rebuild();
}

std::string UrlComponents::percentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
    // Hex digits are upper case, and each byte of multibyte text is encoded separately. For
    // example, space becomes "%20".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

std::string UrlComponents::percentEncodeQueryComponent(std::string_view text) {
    return percentEncode(text, isQueryComponentCharacter);
}

std::string UrlComponents::percentEncodePathSegment(std::string_view text) {
    // Unlike query components, '.' is encoded here, so "." becomes "%2E".
    return percentEncode(text, [](unsigned char byte) {
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '-' || byte == '_' || byte == '~';
    });
}

// Each item whose name matches any entry of `names` keeps its name and '=' but gets an empty
// value.
std::string UrlComponents::withQueryValuesCleared(std::string_view url, std::span<const std::string_view> names) {
    return replacingQueryValues(
        url, [&](std::string_view raw) { return std::any_of(names.begin(), names.end(), [&](auto name) { return namesMatch(raw, name); }); },
        "");
}

std::string UrlComponents::withQueryValue(std::string_view url, std::string_view name, std::string_view value) {
    // The value is encoded, and the item's name is left exactly as written.
    return replacingQueryValues(url, [&](std::string_view raw) { return namesMatch(raw, name); },
                                percentEncodeQueryComponent(value));
}

// The matcher always answers false, so nothing is rewritten and the built string is discarded.
// `found` records whether any item with '=' has the name.
bool UrlComponents::hasQueryItem(std::string_view url, std::string_view name) {
    bool found = false;
    replacingQueryValues(
        url,
        [&](std::string_view raw) {
            found = found || namesMatch(raw, name);
            return false;
        },
        "");
    return found;
}

// The first matching item wins, and its value is percent-decoded. '+' is not turned into a space.
std::optional<std::string> UrlComponents::queryValue(std::string_view url, std::string_view name) {
    url = url.substr(0, std::min(url.find('#'), url.size()));
    const auto question = url.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    const auto query = url.substr(question + 1);
    for (std::size_t begin = 0; begin <= query.size();) {
        const auto end = std::min(query.find('&', begin), query.size());
        const auto item = query.substr(begin, end - begin);
        const auto equals = item.find('=');
        if (equals != std::string_view::npos && namesMatch(item.substr(0, equals), name))
            return percentDecode(item.substr(equals + 1));
        begin = end + 1;
    }
    return std::nullopt;
}

std::string UrlComponents::percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two hex digits after it, or it is copied as it stands. For example, "%zz"
        // stays "%zz", and "%41" becomes "A".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::optional<std::string> UrlComponents::origin(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || url.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    char* port = nullptr;
    if (!scheme || !host || host->empty() ||
        curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    std::string text = *scheme + "://" + *host + ":" + port;
    curl_free(port);
    std::transform(text.begin(), text.end(), text.begin(), asciiLower);
    return text;
}

// A query, even an empty one, is added whenever hasQuery_ is set. The fragment is added only when
// it is non-empty, so a bare trailing '#' is lost.
void UrlComponents::rebuild() {
    text_ = withoutQuery_;
    if (hasQuery_)
        text_ += "?" + query_;
    if (!fragment_.empty())
        text_ += "#" + fragment_;
}

} // namespace quro::platform
