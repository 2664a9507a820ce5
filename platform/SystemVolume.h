// The volume of the machine's default audio output: read it, set it, and hear when it changes.
//
// A volume is a fraction of the output's nominal full level, 0 to 1. Setting it moves every channel
// of the output together, keeping their balance. Levels the audio server allows above nominal
// (software amplification) read as 1.
//
// Availability: a backend may have to reach an audio server first. Until it has, and whenever no
// server answers, operations do nothing and `outputVolume` answers the last volume it knew (none
// before the first). The backend writes one log line (category "SystemVolume") when volume control
// becomes unavailable, not one per operation.
//
// Threads: every member may be called from any thread. Observers are called on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quro::platform {

enum class SystemVolumeAvailability {
    /// The backend is still trying to reach its audio server.
    connecting,
    /// The server answers; the volume follows its default output.
    available,
    /// No audio server answers. A later operation may try again.
    notAvailable,
};

class SystemVolume {
public:
    /// Told the output volume (0 to 1) each time it changes, and when it first becomes known.
    using Observer = std::function<void(float outputVolume)>;
    /// Names one registration; never 0.
    using ObserverId = std::uint64_t;
    /// How the default output changed under playback.
    enum class OutputChange {
        /// The output in use went away: its port became unavailable (headphones unplugged) or the
        /// output itself was removed.
        oldDeviceUnavailable,
        /// Another port of the output became the one in use while the old one stays available.
        newDeviceAvailable,
    };
    using OutputObserver = std::function<void(OutputChange change)>;

    virtual ~SystemVolume() = default;

    /// The default output's volume as last known; none while it was never known.
    virtual std::optional<float> outputVolume() const = 0;

    /// Asks for the default output's volume to become `volume`, limited to 0 to 1. Returns at once;
    /// the change shows in `outputVolume` and reaches observers when the server reports it.
    virtual void setOutputVolume(float volume) = 0;

    /// Registers `observer`. It is not called with the current volume: read `outputVolume` for that.
    virtual ObserverId addObserver(Observer observer) = 0;

    /// Registers `observer` for changes of the output in use; ids and removal as for `addObserver`.
    virtual ObserverId addOutputObserver(OutputObserver observer) = 0;

    /// Removes a registration; unknown ids are ignored. Removed on the main thread, the observer is
    /// not called again; removed elsewhere, one call already under way may still finish.
    virtual void removeObserver(ObserverId id) = 0;

    virtual SystemVolumeAvailability availability() const = 0;

    /// The process's one connection to the audio server, made on first use (by
    /// `makePulseSystemVolume`) and kept until the process ends.
    static std::shared_ptr<SystemVolume> shared();
};

/// A new connection to the desktop's PulseAudio server, which PipeWire desktops also offer
/// (SystemVolumePulse.cpp). Follows the server's default sink, also when the default changes.
/// The connection is made on the main queue (at once when called there) and never blocks it;
/// without a server the backend becomes `notAvailable` and tries again at a later operation, at
/// most once every ten seconds. Release the last reference on the main thread.
std::shared_ptr<SystemVolume> makePulseSystemVolume();

} // namespace quro::platform
