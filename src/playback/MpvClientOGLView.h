// The native player's video surface: a GTK GL area that draws the engine's frames through libmpv's
// render API (OpenGL).
//
// Threads. GTK's GL contexts belong to the main thread, so the render context is made, used and
// freed there: the engine's redraw request (on the engine's thread) only queues a render of the
// area on the main queue, and a frame is drawn in the area's "render" handler. The handler draws
// only when it gets `uninitLock` at once: the player holds that lock on its own queue while it waits
// for the main thread to free the render context, so waiting for it here could never end. Whenever
// no frame is drawn (no render context yet or any more, the lock busy, the view blocked) the area
// is cleared to black, so it never shows what its buffer held before.
//
// Moved to another window (an external display), the area gets a new GL context: the render
// context is freed with the old one and made again in the new one, and the engine's video track,
// which it drops with the old context, is selected again.
//
// On Mesa's software rasterizers the engine scales video bilinearly: its finer scalers' weight
// tables are at times read there as zeros, and then a whole clip shows black.
//
// Without a GL context (no display, no driver) the view logs "Failed to initialize OpenGLES 2.0
// context" and makes no render context: the engine then plays sound with no picture.
#pragma once

#include "playback/MpvVideoSurface.h"

#include <mpv/render_gl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quro {

class MpvClientOGLView : public MpvVideoSurface, public std::enable_shared_from_this<MpvClientOGLView> {
public:
    /// Main thread.
    static std::shared_ptr<MpvClientOGLView> create();
    ~MpvClientOGLView() override;
    MpvClientOGLView(const MpvClientOGLView&) = delete;
    MpvClientOGLView& operator=(const MpvClientOGLView&) = delete;

    GtkWidget* widget() const override { return area_; }

    /// Realises the area when it can (it must be inside a window by then to get a GL context) and
    /// makes the render context. Answers the engine's error for a context the engine refuses; 0
    /// also when there is no GL context.
    int createRenderContext(mpv_handle* mpv) override;
    void startRedrawing() override;
    void startDisplayLink() override {}
    std::mutex& uninitLock() override { return uninitLock_; }
    void stopRedrawing() override;
    void freeRenderContext() override;
    void removeFromSuperview() override;

    /// Stops drawing frames until `resume`; a second call does nothing.
    void suspend();
    /// Draws again after `suspend`; without one it does nothing.
    void resume();
    bool isBlocked() const { return isBlocked_; }

    /// True while a render context exists.
    bool hasRenderContext() const;
    /// Frames drawn so far.
    std::uint64_t framesDrawn() const { return framesDrawn_; }

private:
    MpvClientOGLView();
    bool makeRenderContext();
    void releaseForMove();
    void rebindAfterMove();
    void draw();
    void serveEngine();
    static void onUpdate(void* data);

    GtkWidget* area_ = nullptr;
    std::mutex uninitLock_;
    mpv_handle* mpv_ = nullptr;
    mpv_render_context* mpvGL_ = nullptr;
    std::atomic<bool> isBlocked_{false};
    // Main thread: the render context was given up when the area left its window.
    bool movedAway_ = false;
    /// Main thread: set at the first realize.
    bool realizedBefore_ = false;
    bool redrawing_ = false;
    std::string videoTrack_;
    std::atomic<std::uint64_t> framesDrawn_{0};
    // What the engine's redraw requests point at; outlives the view while a request is queued.
    std::shared_ptr<std::weak_ptr<MpvClientOGLView>> self_;
};

/// True for a GL_RENDERER string of Mesa's software rasterizers, where the view scales video
/// bilinearly.
bool isSoftwareRenderer(std::string_view renderer);

/// Makes a new GL view for each engine set-up.
MpvVideoSurfaceFactory makeGLViewFactory();

} // namespace quro
