// Sets the system output volume; the native player sends its volume requests here.
#pragma once

#include <cstdint>

namespace quro {

class VolumeController {
public:
    virtual ~VolumeController() = default;

    /// Sets the system volume to `level`, 0 to 100.
    virtual void setVolume(std::int64_t level) = 0;

    /// Raises the system volume by one step.
    virtual void volumeUp() = 0;

    /// Lowers it by one step.
    virtual void volumeDown() = 0;
};

} // namespace quro
