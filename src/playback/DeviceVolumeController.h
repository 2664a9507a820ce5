// Sets the system output volume for the native player.
#pragma once

#include "platform/SystemVolume.h"
#include "playback/VolumeController.h"

#include <cstdint>
#include <memory>

namespace quro {

/// Each request reaches the system volume 10 ms later, on `platform::Scheduler::shared()` (the
/// main queue in the application). A step starts from the volume the system reports now, so two
/// quick steps may land on the same value; without a known volume a step does nothing.
class DeviceVolumeController : public VolumeController {
public:
    explicit DeviceVolumeController(
        std::shared_ptr<platform::SystemVolume> systemVolume = platform::SystemVolume::shared());

    /// `level` is limited to 0 to 100.
    void setVolume(std::int64_t level) override;
    /// One twentieth of the range up from the current volume.
    void volumeUp() override;
    /// One twentieth of the range down from the current volume.
    void volumeDown() override;

private:
    void applyVolume(float volume);

    const std::shared_ptr<platform::SystemVolume> systemVolume_;
};

} // namespace quro
