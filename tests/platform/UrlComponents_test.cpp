/*
 * Tests UrlComponents. The parsing side checks parse and setQueryItems, which rebuild an absolute
 * URL with a new query, and percent-encoding of a single path segment. The text side checks static
 * helpers that clear and refill named query values without touching other bytes, read a decoded
 * query value, and compute a URL's origin. Each test is a table of cases run under SCOPED_TRACE,
 * so a failure names its case.
 */
#include "platform/UrlComponents.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

TEST(UrlComponents, ReplacesTheQueryAndKeepsThePathAsItIs) {
    struct Case {
        std::string text;
        std::vector<UrlComponents::QueryItem> items;
        std::optional<std::string> url;
    };
    // Parsing fails without a scheme and host, or with a space in the host. An empty item list
    // still leaves a bare "?", the fragment survives a new query, and "//" and ".." stay in the
    // path. Query text encodes "+", "&", "=", "#" and "%" as well as spaces.
    const std::vector<Case> cases = {
        {"http://h:8096/quro/Items", {}, "http://h:8096/quro/Items?"},
        {"http://h:8096/quro/Items?old=1#top", {{"new", "2"}}, "http://h:8096/quro/Items?new=2#top"},
        {"http://h/a//b/../c", {{"k", "v"}}, "http://h/a//b/../c?k=v"},
        {"https://[::1]:8920/quro", {{"a b", "c&d=e+f#g%"}}, "https://[::1]:8920/quro?a%20b=c%26d%3De%2Bf%23g%25"},
        {"http://bad host/", {}, std::nullopt},
        {"/quro/Items", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto components = UrlComponents::parse(c.text);
        ASSERT_EQ(components.has_value(), c.url.has_value());
        if (!components)
            continue;
        components->setQueryItems(c.items);
        EXPECT_EQ(components->string(), *c.url);
    }
}

TEST(UrlComponents, PathSegmentsCannotAddSegmentsOrAQuery) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Every "/", "?", "#" and "." is encoded, so "../../System/Restart" stays one segment instead
    // of climbing the path. The "%" of an existing "%2F" is encoded again, and "é" becomes its two
    // UTF-8 bytes.
    const std::vector<Case> cases = {
        {"f27c9a0b", "f27c9a0b"},
        {"../../System/Restart", "%2E%2E%2F%2E%2E%2FSystem%2FRestart"},
        {"..", "%2E%2E"},
        {"id?api_key=x#frag", "id%3Fapi_key%3Dx%23frag"},
        {"a b%2F\u00e9", "a%20b%252F%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UrlComponents::percentEncodePathSegment(c.text), c.encoded);
    }
}

TEST(UrlComponents, TokenValuesAreClearedInPlaceAndPutBackByteForByte) {
    struct Case {
        const char* name;
        std::string url;
        std::string cleared;
        bool hasTokenItem;
    };
    // Neither "api_key2", "my_api_key", a bare "api_key" without "=", a value equal to the name,
    // nor the fragment matches, so nothing here is cleared. hasQueryItem is also false for this
    // URL.
    const std::string kept = "http://h/a?api_key2=T0k&my_api_key=T0k&api_key&q=api_key#api_key=T0k";
    const std::vector<Case> cases = {
        {"first", "http://h:8096/quro/Sync/JobItems/5/File?api_key=T0k&Static=true",
         "http://h:8096/quro/Sync/JobItems/5/File?api_key=&Static=true", true},
        {"middle", "http://h/a?x=1&api_key=T0k&name=a%20b.srt", "http://h/a?x=1&api_key=&name=a%20b.srt", true},
        {"last", "http://h/a?x=1&y=&api_key=T0k", "http://h/a?x=1&y=&api_key=", true},
        {"only", "https://[::1]:8920/quro/Items?api_key=T0k", "https://[::1]:8920/quro/Items?api_key=", true},
        {"repeated", "http://h/a?api_key=T0k&b=2&api_key=T0k", "http://h/a?api_key=&b=2&api_key=", true},
        {"percent-encoded name in other letter case", "http://h/a?b=2&API%5fKey=T0k&c",
         "http://h/a?b=2&API%5fKey=&c", true},
        {"every letter encoded", "http://h/a?%61%70%69%5F%6B%65%79=T0k", "http://h/a?%61%70%69%5F%6B%65%79=", true},
        {"fragment kept", "http://h/a?api_key=T0k#top?api_key", "http://h/a?api_key=#top?api_key", true},
        {"empty items kept", "http://h/a?&&api_key=T0k&", "http://h/a?&&api_key=&", true},
        {"other names, a bare name, a value that is the name, a fragment", kept, kept, false},
        {"no query", "http://h/api_key=T0k/b", "http://h/api_key=T0k/b", false},
    };
    // Names match after percent-decoding and in any letter case, as the "API%5fKey" and fully
    // encoded cases show.
    const std::string_view names[] = {"api_key"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cleared = UrlComponents::withQueryValuesCleared(c.url, names);
        EXPECT_EQ(cleared, c.cleared);
        EXPECT_EQ(UrlComponents::hasQueryItem(cleared, "api_key"), c.hasTokenItem);
        // Refilling the cleared value must give back the input byte for byte. Where no api_key
        // item exists, the URL must come back unchanged.
        EXPECT_EQ(UrlComponents::withQueryValue(cleared, "api_key", "T0k"), c.url);
    }
    // The filled-in value is percent-encoded so it cannot start new items or a fragment: "&"
    // becomes %26, "=" becomes %3D, a space becomes %20 and "#" becomes %23.
    EXPECT_EQ(UrlComponents::withQueryValue("http://h/a?api_key=&b=1", "api_key", "a&b=c #"),
              "http://h/a?api_key=a%26b%3Dc%20%23&b=1");
}

TEST(UrlComponents, AQueryValueIsReadDecodedFromTheFirstItemOfItsName) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> value;
    };
    // Only the first item of the name that has "=" counts, and a bare name gives no value rather
    // than an empty one. A "%" without two hex digits after it stays literal.
    const std::vector<Case> cases = {
        {"encoded value", "http://h/u?DeviceId=d&Name=IMG%200001%2B.JPG&Album=A", "IMG 0001+.JPG"},
        {"name compared decoded and in any case", "http://h/u?n%41ME=a", "a"},
        {"first of two", "http://h/u?Name=a&Name=b", "a"},
        {"empty value", "http://h/u?Name=&x=1", ""},
        {"item without =", "http://h/u?Name&x=1", std::nullopt},
        {"in the fragment only", "http://h/u?x=1#Name=a", std::nullopt},
        {"no query", "http://h/u", std::nullopt},
        {"a stray %", "http://h/u?Name=100%&x=%zz%4", "100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlComponents::queryValue(c.url, "Name"), c.value);
    }
    // "%4a" decodes to "J", while "%zz" and a trailing "%4" stay as they are and "+" is not made a
    // space.
    EXPECT_EQ(UrlComponents::percentDecode("%zz%4a+%4"), "%zzJ+%4");
}

TEST(UrlComponents, TheOriginNamesTheServerWhateverThePath) {
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    // Scheme and host are lower-cased, the default port (80 or 443) is written out, and path,
    // query and fragment are dropped.
    const std::vector<Case> cases = {
        {"http://Media.LAN:8096/quro/Items?api_key=x#f", "http://media.lan:8096"},
        {"HTTPS://h/quro/", "https://h:443"},
        {"http://h", "http://h:80"},
        {"http://[::1]:8920", "http://[::1]:8920"},
        {"/quro/Items", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(UrlComponents::origin(c.url), c.origin);
    }
}

} // namespace
} // namespace quro::platform
