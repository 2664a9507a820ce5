// An in-memory cache that drops entries by itself, safe to use from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quro::platform {

/// Keeps values by key within two limits: the number of entries and their total cost (each entry's
/// cost is given when it is stored). A limit of 0 means none. When a store goes past a limit, the
/// entries used least recently (stored or read) are dropped until both hold again; a single entry
/// dearer than the cost limit is not kept at all (and drops nothing else). Every operation takes one lock.
template <class Key, class Value> class MemoryCache {
public:
    std::size_t countLimit() const {
        std::lock_guard lock(mutex_);
        return countLimit_;
    }
    void setCountLimit(std::size_t limit) {
        std::lock_guard lock(mutex_);
        countLimit_ = limit;
        trim();
    }
    std::size_t totalCostLimit() const {
        std::lock_guard lock(mutex_);
        return totalCostLimit_;
    }
    void setTotalCostLimit(std::size_t limit) {
        std::lock_guard lock(mutex_);
        totalCostLimit_ = limit;
        trim();
    }

    /// The value stored for `key`, which becomes the most recently used; none when absent.
    std::optional<Value> objectForKey(const Key& key) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(key);
        if (found == index_.end())
            return std::nullopt;
        order_.splice(order_.end(), order_, found->second);
        return found->second->value;
    }

    void setObject(Value value, const Key& key, std::size_t cost = 0) {
        std::lock_guard lock(mutex_);
        erase(key);
        if (totalCostLimit_ != 0 && cost > totalCostLimit_)
            return; // keeping it would only flush everything else
        order_.push_back(Entry{key, std::move(value), cost});
        index_.emplace(key, std::prev(order_.end()));
        totalCost_ += cost;
        trim();
    }

    void removeObjectForKey(const Key& key) {
        std::lock_guard lock(mutex_);
        erase(key);
    }

    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
        totalCost_ = 0;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }

private:
    struct Entry {
        Key key;
        Value value;
        std::size_t cost;
    };

    void erase(const Key& key) {
        auto found = index_.find(key);
        if (found == index_.end())
            return;
        totalCost_ -= found->second->cost;
        order_.erase(found->second);
        index_.erase(found);
    }

    void trim() {
        while (!order_.empty() && ((countLimit_ != 0 && index_.size() > countLimit_) ||
                                   (totalCostLimit_ != 0 && totalCost_ > totalCostLimit_)))
            erase(order_.front().key);
    }

    mutable std::mutex mutex_;
    std::list<Entry> order_; // least recently used first
    std::map<Key, typename std::list<Entry>::iterator> index_;
    std::size_t countLimit_ = 0;
    std::size_t totalCostLimit_ = 0;
    std::size_t totalCost_ = 0;
};

} // namespace quro::platform
