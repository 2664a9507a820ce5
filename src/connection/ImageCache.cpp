/*
 * Wraps a memory cache of shared images, costed by byte size, behind a lazily made process-wide
 * instance. A low-memory observer empties each instance.
 */
#include "connection/ImageCache.h"

#include "platform/LowMemoryMonitor.h"
#include "platform/NoDestructor.h"

#include <unistd.h>

namespace quro {

ImageCache& ImageCache::shared() {
    // Never destroyed: late image completions may reach it until the process ends.
    static platform::NoDestructor<ImageCache> cache;
    // The comma expression runs setCountLimit once, during the static's initialization. Later
    // calls to shared() keep any limit set after that.
    static const bool limited = (cache->setCountLimit(30), true);
    (void)limited;
    return *cache;
}

ImageCache::ImageCache() {
    cache_.setTotalCostLimit(defaultTotalCostLimit());
    platform::LowMemoryMonitor::start();
    memoryWarning_ = platform::NotificationCenter::defaultCenter().observe(
        std::string(platform::didReceiveMemoryWarningNotification), [this](const platform::Notification&) { removeAll(); });
}

std::size_t ImageCache::defaultTotalCostLimit() {
    // With 4194304 pages of 4096 bytes, the limit is 17179869184 / 10 = 1717986918 bytes. When
    // sysconf cannot report either value, the limit is 0.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) / 10;
}

std::int64_t ImageCache::countLimit() const { return static_cast<std::int64_t>(cache_.countLimit()); }

void ImageCache::setCountLimit(std::int64_t limit) { cache_.setCountLimit(limit > 0 ? static_cast<std::size_t>(limit) : 0); }

std::size_t ImageCache::totalCostLimit() const { return cache_.totalCostLimit(); }

std::shared_ptr<const ImageCache::Image> ImageCache::objectForKeyedSubscript(const std::string& key) {
    return cache_.objectForKey(key).value_or(nullptr);
}

void ImageCache::setObject(std::shared_ptr<const Image> image, const std::string& forKeyedSubscript) {
    if (!image) {
        cache_.removeObjectForKey(forKeyedSubscript);
        return;
    }
    // Costing by size() lets a few large images push out older entries under the total cost limit.
    const std::size_t cost = image->size();
    cache_.setObject(std::move(image), forKeyedSubscript, cost);
}

void ImageCache::removeAll() { cache_.removeAllObjects(); }

} // namespace quro
