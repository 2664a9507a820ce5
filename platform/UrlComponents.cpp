#include "platform/UrlComponents.h"

#include <curl/curl.h>

#include <memory>

namespace quro::platform {

namespace {

bool isQueryComponentCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$'()*,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

} // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    auto query = part(handle.get(), CURLUPART_QUERY);
    auto fragment = part(handle.get(), CURLUPART_FRAGMENT);
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    auto withoutQuery = part(handle.get(), CURLUPART_URL);
    if (!withoutQuery)
        return std::nullopt;
    return UrlComponents(std::move(*withoutQuery), query.value_or(""), fragment.value_or(""), query.has_value());
}

UrlComponents::UrlComponents(std::string withoutQuery, std::string query, std::string fragment, bool hasQuery)
    : withoutQuery_(std::move(withoutQuery))
    , query_(std::move(query))
    , fragment_(std::move(fragment))
    , hasQuery_(hasQuery) {
    rebuild();
}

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
    return percentEncode(text, [](unsigned char byte) {
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '-' || byte == '_' || byte == '~';
    });
}

void UrlComponents::rebuild() {
    text_ = withoutQuery_;
    if (hasQuery_)
        text_ += "?" + query_;
    if (!fragment_.empty())
        text_ += "#" + fragment_;
}

} // namespace quro::platform
