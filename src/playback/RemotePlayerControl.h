// What the playback manager asks of a remote player (the Cast player, the page player) besides
// `Player`: to follow the device's hardware volume while it is the current player.
#pragma once

namespace quro {

class RemotePlayerControl {
public:
    virtual ~RemotePlayerControl() = default;

    /// Begins following the hardware volume (the page player starts its volume observer with
    /// itself as the listener; the Cast player does nothing).
    virtual void startVolumeObserving() = 0;

    /// Stops following it.
    virtual void stopVolumeObserving() = 0;
};

} // namespace quro
