// A URL taken apart so that its query can be replaced safely.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quro::platform {

/// Parses an absolute URL (any scheme) and rebuilds it with a new query. Text with spaces, control
/// characters or no scheme does not parse. Paths are kept as they are: no dot segments are
/// removed and repeated slashes stay.
class UrlComponents {
public:
    using QueryItem = std::pair<std::string, std::string>;

    static std::optional<UrlComponents> parse(std::string_view text);

    /// Replaces the query. Names and values are percent-encoded so that none of them can end its
    /// item or start another ("&", "=", "+", "#" and everything outside the query's own characters
    /// go out as %XX). An empty list still gives a query: the URL then ends with "?".
    void setQueryItems(const std::vector<QueryItem>& items);

    /// The URL as text.
    const std::string& string() const { return text_; }

    /// Encodes every byte except letters, digits and - . _ ~ ! $ ' ( ) * , ; : @ / ?.
    static std::string percentEncodeQueryComponent(std::string_view text);

    /// Makes `text` (an id, a name) one path segment: every byte except letters, digits and
    /// - _ ~ is encoded, dots too, so that no "/", "?", "#", "." or ".." can change the path.
    static std::string percentEncodePathSegment(std::string_view text);

    /// Writes every byte for which `keep` is false as "%XX" (upper-case hex).
    static std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte));

    // The query editors below work on the text as it is, without parsing: every byte outside the
    // values they change stays as it was. The query is what follows the first "?" up to the first
    // "#"; its items are split at "&", an item's name ends at its first "=". Names are compared
    // percent-decoded and without regard to ASCII letter case ("API%5Fkey" is "api_key"); items
    // without "=" are never changed.

    /// `url` with the value of every item named one of `names` made empty:
    /// "?a=1&api_key=t#f" becomes "?a=1&api_key=#f".
    static std::string withQueryValuesCleared(std::string_view url, std::span<const std::string_view> names);

    /// `url` with `value` (encoded as `percentEncodeQueryComponent` does) as the value of every
    /// item named `name`; `url` itself when it has none.
    static std::string withQueryValue(std::string_view url, std::string_view name, std::string_view value);

    /// True when the query has an item named `name` that has "=".
    static bool hasQueryItem(std::string_view url, std::string_view name);

    /// The percent-decoded value of the first item named `name` that has "="; none without one.
    static std::optional<std::string> queryValue(std::string_view url, std::string_view name);

    /// Decodes "%XX" escapes once. A "%" without two hex digits stands for itself; "+" stays "+".
    static std::string percentDecode(std::string_view text);

    /// "scheme://host:port" with scheme and host in lower case and the scheme's default port
    /// written out: the part of an address that says which server it is. None when `url` does not
    /// parse or names no host.
    static std::optional<std::string> origin(std::string_view url);

private:
    explicit UrlComponents(std::string withoutQuery, std::string query, std::string fragment, bool hasQuery);
    void rebuild();

    std::string withoutQuery_;
    std::string query_;
    std::string fragment_;
    bool hasQuery_ = false;
    std::string text_;
};

} // namespace quro::platform
