/*
 * Tests ImageCache, a keyed cache of shared image buffers. Its count limit evicts the least
 * recently used entry, its total cost limit is a tenth of physical memory, and a memory warning
 * empties every live cache. The shared instance uses a count limit of 30, while a fresh cache has
 * 0, which the tests show means no count bound. Each live cache adds one observer of the memory
 * warning notification and must remove it when destroyed.
 */
#include "connection/ImageCache.h"

#include "platform/LowMemoryMonitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quro {
namespace {

// Only the byte count matters to these tests; every byte holds the same value.
std::shared_ptr<const ImageCache::Image> image(std::size_t bytes) {
    return std::make_shared<const ImageCache::Image>(bytes, std::uint8_t{0x89});
}

TEST(ImageCacheTest, SharedCacheKeepsThirtyAndACostLimitOfATenthOfMemory) {
    auto& shared = ImageCache::shared();
    EXPECT_EQ(&shared, &ImageCache::shared());
    EXPECT_EQ(shared.countLimit(), 30);
    // Physical memory as page count times page size, both widened to size_t before multiplying.
    const auto memory = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(shared.totalCostLimit(), memory / 10);
    ImageCache own;
    EXPECT_EQ(own.countLimit(), 0);
    EXPECT_EQ(own.totalCostLimit(), memory / 10);
}

TEST(ImageCacheTest, CountLimitDropsTheLeastRecentlyUsed) {
    ImageCache cache;
    cache.setCountLimit(15);
    for (int i = 0; i < 15; ++i)
        cache.setObject(image(4), "art-" + std::to_string(i));
    ASSERT_TRUE(cache.objectForKeyedSubscript("art-0")); // now the most recently used
    cache.setObject(image(4), "art-15");
    EXPECT_TRUE(cache.objectForKeyedSubscript("art-0"));
    // With art-0 just read, the 16th entry evicts art-1, now the least recently used.
    EXPECT_FALSE(cache.objectForKeyedSubscript("art-1"));
    for (int i = 2; i <= 15; ++i)
        EXPECT_TRUE(cache.objectForKeyedSubscript("art-" + std::to_string(i))) << i;

    // A count limit of 0 lifts the count bound, so 44 more one-byte images evict nothing.
    cache.setCountLimit(0);
    for (int i = 16; i < 60; ++i)
        cache.setObject(image(1), "art-" + std::to_string(i));
    EXPECT_TRUE(cache.objectForKeyedSubscript("art-2"));
}

TEST(ImageCacheTest, StoringNoneRemovesTheKey) {
    ImageCache cache;
    auto stored = image(3);
    cache.setObject(stored, "k");
    EXPECT_EQ(cache.objectForKeyedSubscript("k"), stored);
    cache.setObject(nullptr, "k");
    EXPECT_EQ(cache.objectForKeyedSubscript("k"), nullptr);
    EXPECT_EQ(cache.objectForKeyedSubscript("never stored"), nullptr);
}

TEST(ImageCacheTest, LowMemoryWarningEmptiesEveryCache) {
    ImageCache shared;
    ImageCache lockScreen;
    lockScreen.setCountLimit(15);
    shared.setObject(image(1), "a");
    lockScreen.setObject(image(1), "b");

    // What GLib's memory monitor emits when the system runs low on memory.
    GMemoryMonitor* monitor = g_memory_monitor_dup_default();
    ASSERT_NE(monitor, nullptr);
    // Emits GLib's signal directly, and both caches, including one with its own count limit, are
    // expected to be emptied by it.
    g_signal_emit_by_name(monitor, "low-memory-warning", G_MEMORY_MONITOR_WARNING_LEVEL_LOW);
    g_object_unref(monitor);

    EXPECT_EQ(shared.objectForKeyedSubscript("a"), nullptr);
    EXPECT_EQ(lockScreen.objectForKeyedSubscript("b"), nullptr);
    // An emptied cache keeps accepting new entries.
    lockScreen.setObject(image(1), "b");
    EXPECT_TRUE(lockScreen.objectForKeyedSubscript("b"));
}

TEST(ImageCacheTest, ADestroyedCacheNoLongerListens) {
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::string warning(platform::didReceiveMemoryWarningNotification);
    const auto before = center.observerCount(warning);
    auto cache = std::make_unique<ImageCache>();
    cache->setObject(image(1), "a");
    EXPECT_EQ(center.observerCount(warning), before + 1);
    cache.reset();
    EXPECT_EQ(center.observerCount(warning), before) << "the destroyed cache still listens";
    // Posting the warning after destruction must not reach the freed cache.
    center.post(platform::Notification(warning));
}

} // namespace
} // namespace quro
