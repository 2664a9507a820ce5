// Told by the device volume observer whenever the system output volume changes; implemented by the
// native player and the page player. The observer holds it weakly and calls it on the observer's
// own thread.
#pragma once

#include <cstdint>

namespace quro {

class VolumeChangeDelegate {
public:
    virtual ~VolumeChangeDelegate() = default;

    /// Optional: the default does nothing. The volume is now `level` out of `maximum`.
    virtual void onVolumeChanged(std::int64_t /*level*/, std::int64_t /*maximum*/) {}
};

} // namespace quro
