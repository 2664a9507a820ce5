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

} // namespace
} // namespace quro::platform
