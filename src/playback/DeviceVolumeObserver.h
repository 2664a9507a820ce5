// Tells a delegate every change of the system output volume as a level out of 100; the native
// player and the page player each keep one.
#pragma once

#include "platform/SystemVolume.h"
#include "playback/VolumeChangeDelegate.h"

#include <memory>
#include <mutex>

namespace quro {

/// While observing, the delegate hears the current volume at once (when the system knows it) and
/// then every change, on the thread the system volume reports on (the main queue). The delegate
/// is held weakly. `start` and `stop` are idempotent and may be called from any thread; an
/// observer that goes away stops observing first.
class DeviceVolumeObserver {
public:
    explicit DeviceVolumeObserver(
        std::weak_ptr<VolumeChangeDelegate> delegate,
        std::shared_ptr<platform::SystemVolume> audioSession = platform::SystemVolume::shared());
    virtual ~DeviceVolumeObserver();
    DeviceVolumeObserver(const DeviceVolumeObserver&) = delete;
    DeviceVolumeObserver& operator=(const DeviceVolumeObserver&) = delete;

    virtual void setDelegate(std::weak_ptr<VolumeChangeDelegate> delegate);
    virtual void start();
    virtual void stop();

    bool isObservingVolume() const;

private:
    // Shared with the registration, so a report that races with `stop` or with the observer's end
    // still finds it.
    struct DelegateSlot {
        std::mutex mutex;
        std::weak_ptr<VolumeChangeDelegate> delegate;
    };

    static void report(DelegateSlot& slot, float outputVolume);

    mutable std::mutex mutex_;
    bool observingVolume_ = false;
    const std::shared_ptr<DelegateSlot> delegate_;
    const std::shared_ptr<platform::SystemVolume> audioSession_;
    platform::SystemVolume::ObserverId registration_ = 0;
};

} // namespace quro
