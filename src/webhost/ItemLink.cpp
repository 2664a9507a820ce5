/*
 * Parses item links with GLib's URI parser and a hand-written query loop, and turns a parsed link
 * into an appRouter page script.
 */
#include "webhost/ItemLink.h"

#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <glib.h>

#include <memory>

namespace quro {
namespace {

std::string lowercase(std::string_view text) {
    // GLib allocates the lowered copy; the unique_ptr frees it after it has been copied into the
    // returned string.
    std::unique_ptr<gchar, decltype(&g_free)> lower(g_ascii_strdown(text.data(), static_cast<gssize>(text.size())),
                                                    &g_free);
    return lower.get();
}

/// Percent-decoded text; none when an escape is malformed or decodes to a NUL.
std::optional<std::string> unescaped(std::string_view text) {
    std::unique_ptr<gchar, decltype(&g_free)> plain(
        g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr), &g_free);
    if (!plain)
        return std::nullopt;
    return std::string(plain.get());
}

} // namespace

std::optional<ItemLink> ItemLink::parse(std::string_view url) {
    // GUri lower-cases the scheme, and ours is compared as written.
    if (!url.starts_with("quro:"))
        return std::nullopt;
    const std::string text(url);
    // The encoded-query flag leaves the query escaped, so each name and value is decoded
    // separately after splitting on & and =.
    GUri* parsed = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY), nullptr);
    if (!parsed)
        return std::nullopt;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(parsed, &g_uri_unref);
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const char* query = g_uri_get_query(parsed);
    if (!scheme || std::string_view(scheme) != "quro" || !host || lowercase(host) != "items" || !query)
        return std::nullopt;

    std::optional<std::string> itemId;
    std::optional<std::string> serverId;
    std::string_view rest(query);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        // With no & left, the remainder becomes empty and the loop ends after this item.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equals = item.find('=');
        const auto name = unescaped(item.substr(0, equals));
        // An item without = decodes an empty view as its value, so its name still counts.
        const auto value = unescaped(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
        // An item whose name or value fails to decode is skipped; the rest of the query is still
        // read.
        if (!name || !value)
            continue;
        const std::string key = lowercase(*name);
        if (key == "itemid")
            itemId = value;
        else if (key == "serverid")
            serverId = value;
    }
    if (!itemId || !serverId)
        return std::nullopt;
    return ItemLink{*itemId, *serverId};
}

std::string ItemLink::showItemScript() const {
    return pageScript(pageEntry::appRouterShowItem, {jsStringLiteral(itemId), jsStringLiteral(serverId)});
}

} // namespace quro
