// Where the native player's video surface is shown: under the transparent web view, or on an
// external display.
#pragma once

namespace quro {

class VideoPresenterDelegate {
public:
    virtual ~VideoPresenterDelegate() = default;

    /// Puts the current player's view under the web view (main thread). Attaching twice to the
    /// same place adds the view once; a player without a view changes nothing.
    virtual void attachPlayerView() = 0;

    /// Removes the current player's view; safe from any thread (the work runs on the main queue).
    virtual void detachPlayerView() = 0;
};

} // namespace quro
