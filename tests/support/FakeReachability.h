// A reachability monitor whose status, radio technology and metering a test sets, posting its change
// notification when the test says so.
#pragma once

#include "platform/Reachability.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quro::testing {

class FakeReachability : public platform::Reachability {
public:
    explicit FakeReachability(platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter())
        : Reachability(center) {}

    static std::shared_ptr<FakeReachability> make(
        platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter()) {
        return std::make_shared<FakeReachability>(center);
    }

    /// Sets the state and, while the notifier runs, posts the change on the calling thread.
    void change(platform::NetworkStatus status, std::optional<std::string> technology = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            status_ = status;
            technology_ = std::move(technology);
        }
        if (notifying_)
            postChange();
    }

    /// Sets whether the connection is metered and, while the notifier runs, posts the change.
    void setMetered(bool metered) {
        metered_ = metered;
        if (notifying_)
            postChange();
    }

    bool startNotifier() override {
        notifying_ = true;
        return true;
    }
    void stopNotifier() override { notifying_ = false; }

    platform::NetworkStatus currentReachabilityStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    bool isConnectionMetered() const override { return metered_; }
    std::optional<std::string> currentRadioAccessTechnology() const override {
        std::lock_guard lock(mutex_);
        return technology_;
    }

private:
    mutable std::mutex mutex_;
    platform::NetworkStatus status_ = platform::NotReachable;
    std::optional<std::string> technology_;
    std::atomic<bool> notifying_ = false;
    std::atomic<bool> metered_ = false;
};

} // namespace quro::testing
