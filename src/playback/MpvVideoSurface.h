// The surface on which the native player's video is drawn through libmpv's render API.
//
// The player makes one surface per engine set-up through the factory it was given and drives it:
//  1. `createRenderContext` after the engine is initialised (main thread); a negative answer is a
//     fatal set-up error;
//  2. `startRedrawing` once the properties are observed, then `startDisplayLink` (main thread);
//  3. at shutdown, on the player's queue and holding `uninitLock`: `stopRedrawing`, then
//     `freeRenderContext` synchronously on the main thread;
//  4. `removeFromSuperview` on the main queue, independently of 3.
// A surface must draw nothing once its render context is freed. Without a factory the player sets
// the engine up with no render context (audio only, or a "null" video output).
#pragma once

#include <mpv/client.h>

#include <functional>
#include <memory>
#include <mutex>

typedef struct _GtkWidget GtkWidget;

namespace quro {

class MpvVideoSurface {
public:
    virtual ~MpvVideoSurface() = default;

    /// The widget that shows the video; owned by the surface. May be null.
    virtual GtkWidget* widget() const = 0;

    /// Creates and keeps the render context of `mpv`. Answers 0 or a negative libmpv error code.
    virtual int createRenderContext(mpv_handle* mpv) = 0;

    /// Asks for a redraw whenever the engine has a new frame (the render update callback).
    virtual void startRedrawing() = 0;

    virtual void startDisplayLink() = 0;

    /// Held while a frame is drawn and while the player shuts the engine down.
    virtual std::mutex& uninitLock() = 0;

    /// Clears the render update callback.
    virtual void stopRedrawing() = 0;

    /// Stops the display link and frees the render context; main thread.
    virtual void freeRenderContext() = 0;

    /// Takes the widget out of its parent when it has one; main thread.
    virtual void removeFromSuperview() = 0;
};

using MpvVideoSurfaceFactory = std::function<std::shared_ptr<MpvVideoSurface>()>;

} // namespace quro
