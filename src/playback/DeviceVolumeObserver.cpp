/*
 * Registers one callback with the system volume while observing and forwards each finite volume to
 * the weakly held delegate as a level out of 100. The callback holds the shared DelegateSlot
 * rather than the observer, so setDelegate affects later reports and a report arriving after the
 * observer ends still finds a valid slot. mutex_ guards only the registration state.
 */
#include "playback/DeviceVolumeObserver.h"

#include <cmath>

namespace quro {

namespace {

constexpr std::int64_t kMaximumLevel = 100;

} // namespace

DeviceVolumeObserver::DeviceVolumeObserver(std::weak_ptr<VolumeChangeDelegate> delegate,
                                           std::shared_ptr<platform::SystemVolume> audioSession)
    : delegate_(std::make_shared<DelegateSlot>())
    , audioSession_(std::move(audioSession)) {
    delegate_->delegate = std::move(delegate);
}

// A registration left behind would outlive the observer.
DeviceVolumeObserver::~DeviceVolumeObserver() {
    DeviceVolumeObserver::stop();
}

void DeviceVolumeObserver::setDelegate(std::weak_ptr<VolumeChangeDelegate> delegate) {
    std::lock_guard lock(delegate_->mutex);
    delegate_->delegate = std::move(delegate);
}

void DeviceVolumeObserver::start() {
    {
        std::lock_guard lock(mutex_);
        if (observingVolume_)
            return;
        registration_ = audioSession_->addObserver(
            [slot = delegate_](float outputVolume) { report(*slot, outputVolume); });
        observingVolume_ = true;
    }
    // The first report is made after mutex_ is released, so a delegate that calls start or stop
    // from it does not deadlock.
    if (const auto current = audioSession_->outputVolume())
        report(*delegate_, *current);
}

void DeviceVolumeObserver::stop() {
    std::lock_guard lock(mutex_);
    if (!observingVolume_)
        return;
    audioSession_->removeObserver(registration_);
    registration_ = 0;
    observingVolume_ = false;
}

bool DeviceVolumeObserver::isObservingVolume() const {
    std::lock_guard lock(mutex_);
    return observingVolume_;
}

void DeviceVolumeObserver::report(DelegateSlot& slot, float outputVolume) {
    if (!std::isfinite(outputVolume))
        return;
    std::shared_ptr<VolumeChangeDelegate> delegate;
    {
        std::lock_guard lock(slot.mutex);
        // The delegate is taken out under the slot's lock and called after the lock is released; a
        // volume of 0.456 rounds to 46.
        delegate = slot.delegate.lock();
    }
    if (delegate)
        delegate->onVolumeChanged(std::llround(outputVolume * 100.0f), kMaximumLevel);
}

} // namespace quro
