/*
 * Checks ItemLink::parse and showItemScript. The cases show that the scheme must be lowercase,
 * while the host and the query keys match regardless of case. When a key repeats, the last value
 * wins. Values are percent-decoded, and an empty item id is allowed. A link is refused when
 * serverid is missing, when the host differs, or when a value decodes to a NUL.
 */
#include "webhost/ItemLink.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

TEST(ItemLink, RecognisesOnlyOurSchemeWithBothIds) {
    struct Case {
        const char* url;
        std::optional<ItemLink> link;
    };
    const std::vector<Case> cases = {
        {"quro://items?itemid=42&serverid=abc", ItemLink{"42", "abc"}},
        {"quro://ITEMS?ItemId=42&SERVERID=abc", ItemLink{"42", "abc"}},
        {"quro://items?serverid=abc&itemid=1&itemid=2", ItemLink{"2", "abc"}},
        {"quro://items?itemid=a%20b%26c&serverid=s%2F1", ItemLink{"a b&c", "s/1"}},
        {"quro://items?itemid=&serverid=abc", ItemLink{"", "abc"}},
        {"QURO://items?itemid=42&serverid=abc", std::nullopt},
        {"quro://item?itemid=42&serverid=abc", std::nullopt},
        {"quro://items?itemid=42", std::nullopt},
        {"quro://items", std::nullopt},
        {"https://items?itemid=42&serverid=abc", std::nullopt},
        {"quro://items?itemid=%00&serverid=abc", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto link = ItemLink::parse(c.url);
        ASSERT_EQ(link.has_value(), c.link.has_value()) << c.url;
        if (link) {
            EXPECT_EQ(link->itemId, c.link->itemId) << c.url;
            EXPECT_EQ(link->serverId, c.link->serverId) << c.url;
        }
    }
}

TEST(ItemLink, ShowsItsItemThroughTheRouterWithQuotedIds) {
    const ItemLink link{"it's \"1\"", "s</script>"};
    EXPECT_EQ(link.showItemScript(),
              R"(require(['appRouter'], function (appRouter) { appRouter.showItem("it\'s \"1\"", "s\u003c/script\u003e"); });)");
}

} // namespace
} // namespace quro
