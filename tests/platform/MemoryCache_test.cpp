/*
 * Tests MemoryCache limits, with setObject taking the value, then the key, then an optional cost.
 * A total cost limit evicts least recently used entries, and a read through objectForKey counts as
 * a use. Lowering the count limit trims at once.
 */
#include "platform/MemoryCache.h"

#include <gtest/gtest.h>

#include <string>

namespace quro::platform {
namespace {

TEST(MemoryCacheTest, CostLimitDropsTheLeastRecentlyUsedUntilItHolds) {
    MemoryCache<std::string, int> cache;
    cache.setTotalCostLimit(10);
    cache.setObject(1, "a", 4);
    cache.setObject(2, "b", 4);
    EXPECT_EQ(cache.objectForKey("a"), 1); // "b" is now the least recently used
    // 4 + 4 + 4 = 12 exceeds 10, so "b", the least recently used, goes and "a" + "c" cost 8.
    cache.setObject(3, "c", 4);
    EXPECT_EQ(cache.objectForKey("b"), std::nullopt);
    EXPECT_EQ(cache.objectForKey("a"), 1);
    EXPECT_EQ(cache.objectForKey("c"), 3);

    // Costing more than the whole limit, the object is not kept, and count stays 2.
    cache.setObject(4, "huge", 11);
    EXPECT_EQ(cache.objectForKey("huge"), std::nullopt);
    EXPECT_EQ(cache.count(), 2u);

    // Replacing an entry gives back its old cost.
    cache.setObject(5, "a", 1);
    // "a" now costs 1, so 1 + 4 + 5 = 10 fits, and all three entries stay.
    cache.setObject(6, "d", 5);
    EXPECT_EQ(cache.count(), 3u);
}

TEST(MemoryCacheTest, LoweringTheCountLimitTrimsAtOnce) {
    MemoryCache<std::string, int> cache;
    for (int i = 0; i < 5; ++i)
        cache.setObject(i, std::to_string(i));
    // The three oldest, "0" to "2", are dropped, and the newest two remain.
    cache.setCountLimit(2);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.objectForKey("3"), 3);
    EXPECT_EQ(cache.objectForKey("4"), 4);
    cache.removeObjectForKey("3");
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
}

} // namespace
} // namespace quro::platform
