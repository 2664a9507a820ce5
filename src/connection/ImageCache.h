// Decoded artwork kept in memory by text key, dropped when memory runs low.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "platform/MemoryCache.h"
#include "platform/NotificationCenter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quro {

/// Safe to use from any thread. Every instance empties itself on the system's low-memory warning
/// (`platform::didReceiveMemoryWarningNotification`, which constructing a cache starts listening
/// for). Entries cost their size in bytes against a total cost limit of a tenth of the physical
/// memory; the count limit starts at 0 (none). Entries used least recently go first.
class ImageCache {
public:
    using Image = BaseItemDto::Image;

    /// The process's cache, made on first use with a count limit of 30.
    static ImageCache& shared();

    ImageCache();
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    /// How many images the cache keeps at most; 0 means no limit.
    std::int64_t countLimit() const;
    /// Negative limits count as 0.
    void setCountLimit(std::int64_t limit);
    std::size_t totalCostLimit() const;

    /// The image stored under `key`, or none.
    std::shared_ptr<const Image> objectForKeyedSubscript(const std::string& key);
    /// Stores `image` under `forKeyedSubscript`; none removes the key.
    void setObject(std::shared_ptr<const Image> image, const std::string& forKeyedSubscript);
    void removeAll();

    /// A tenth of the machine's physical memory in bytes (whole-number division).
    static std::size_t defaultTotalCostLimit();

private:
    platform::MemoryCache<std::string, std::shared_ptr<const Image>> cache_;
    platform::ObserverToken memoryWarning_;
};

} // namespace quro
