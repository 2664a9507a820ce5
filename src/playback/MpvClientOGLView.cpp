#include "playback/MpvClientOGLView.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/MpvLibrary.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace quro {
namespace {

constexpr std::string_view kCategory = "MpvClientOGLView";

void* procAddress(void*, const char* name) {
    // GTK 3 draws through GLX on X11 and through EGL elsewhere.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

/// Mesa's software rasterizer (llvmpipe) at times samples the engine's scaler weight tables as zeros,
/// which paints every frame of a clip black; bilinear scaling needs no such table. The engine's own
/// default was bilinear before version 0.37, and on the CPU it is the cheaper one anyway.
void scaleBilinearlyOnSoftwareRenderer(mpv_handle* mpv) {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!renderer || !isSoftwareRenderer(renderer))
        return;
    log(std::string("Scaling video bilinearly on the software renderer ") + renderer, kCategory);
    for (const char* scaler : {"scale", "cscale", "dscale"})
        libmpv().mpv_set_property_string(mpv, scaler, "bilinear");
}

/// The area's buffer holds undefined pixels (or an old frame) until something is drawn into it.
void fillBlack() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

} // namespace

bool isSoftwareRenderer(std::string_view renderer) {
    for (std::string_view name : {"llvmpipe", "softpipe", "Software Rasterizer"})
        if (renderer.find(name) != std::string_view::npos)
            return true;
    return false;
}

std::shared_ptr<MpvClientOGLView> MpvClientOGLView::create() {
    std::shared_ptr<MpvClientOGLView> view(new MpvClientOGLView);
    view->self_ = std::make_shared<std::weak_ptr<MpvClientOGLView>>(view);
    g_signal_connect(view->area_, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer data) -> gboolean {
                         static_cast<MpvClientOGLView*>(data)->draw();
                         return TRUE;
                     }),
                     view.get());
    // Moving the area to another window (an external display) remakes its GL context: the render
    // context goes with the old one and is made again in the new one.
    g_signal_connect(view->area_, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<MpvClientOGLView*>(data)->releaseForMove();
                     }),
                     view.get());
    g_signal_connect_after(view->area_, "realize", G_CALLBACK(+[](GtkWidget* area, gpointer data) {
                               auto& realized = *static_cast<MpvClientOGLView*>(data);
                               realized.rebindAfterMove();
                               // A buffer made again in another window shows black until its first
                               // frame. The first buffer is rendered at its first draw anyway: a
                               // render queued here would only draw the window once more before the
                               // first frame.
                               if (std::exchange(realized.realizedBefore_, true))
                                   gtk_gl_area_queue_render(GTK_GL_AREA(area));
                           }),
                           view.get());
    return view;
}

void MpvClientOGLView::releaseForMove() {
    // The player holds the lock while it frees the context itself; then there is nothing to keep.
    std::unique_lock lock(uninitLock_, std::try_to_lock);
    if (!lock || !mpvGL_ || !mpv_)
        return;
    // Freeing a render context in use makes the engine drop video on its own time, which can race
    // the new context; switching video off first and back on in the new window cannot.
    char* track = libmpv().mpv_get_property_string(mpv_, "vid");
    videoTrack_ = track && std::string_view(track) != "no" ? track : "auto";
    libmpv().mpv_free(track);
    libmpv().mpv_set_property_string(mpv_, "vid", "no");
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    libmpv().mpv_render_context_set_update_callback(mpvGL_, nullptr, nullptr);
    libmpv().mpv_render_context_free(mpvGL_);
    mpvGL_ = nullptr;
    movedAway_ = true;
}

void MpvClientOGLView::rebindAfterMove() {
    if (!movedAway_ || !mpv_ || gtk_gl_area_get_error(GTK_GL_AREA(area_)))
        return;
    movedAway_ = false;
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    mpv_opengl_init_params init{procAddress, nullptr};
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    std::unique_lock lock(uninitLock_, std::try_to_lock);
    if (!lock || libmpv().mpv_render_context_create(&mpvGL_, mpv_, params) < 0) {
        mpvGL_ = nullptr;
        return;
    }
    if (redrawing_)
        libmpv().mpv_render_context_set_update_callback(mpvGL_, &MpvClientOGLView::onUpdate, &self_);
    const char* track = videoTrack_.c_str();
    libmpv().mpv_set_property_async(mpv_, 0, "vid", MPV_FORMAT_STRING, &track);
    // A decoder opened again before the demuxer's refresh of the track has begun can take the
    // stream's old end for its own and never show a frame; a seek to where playback is, queued
    // after the track, starts it afresh. Idle, the engine only refuses the seek.
    const char* seek[] = {"seek", "0", "relative+exact", nullptr};
    libmpv().mpv_command_async(mpv_, 0, seek);
}

MpvClientOGLView::MpvClientOGLView() : area_(gtk_gl_area_new()) {
    g_object_ref_sink(area_);
    gtk_widget_set_name(area_, "player-video");
    gtk_widget_set_hexpand(area_, TRUE);
    gtk_widget_set_vexpand(area_, TRUE);
    gtk_gl_area_set_auto_render(GTK_GL_AREA(area_), FALSE);
    gtk_gl_area_set_has_alpha(GTK_GL_AREA(area_), FALSE);
    gtk_widget_show(area_);
}

MpvClientOGLView::~MpvClientOGLView() {
    g_signal_handlers_disconnect_by_data(area_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(area_))
        gtk_container_remove(GTK_CONTAINER(parent), area_);
    g_object_unref(area_);
}

int MpvClientOGLView::createRenderContext(mpv_handle* mpv) {
    mpv_ = mpv;
    if (gtk_widget_get_parent(area_))
        gtk_widget_realize(area_);
    if (!gtk_widget_get_realized(area_) || gtk_gl_area_get_error(GTK_GL_AREA(area_))) {
        log("Failed to initialize OpenGLES 2.0 context", kCategory);
        return 0;
    }
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    scaleBilinearlyOnSoftwareRenderer(mpv);
    mpv_opengl_init_params init{procAddress, nullptr};
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    std::lock_guard lock(uninitLock_);
    return libmpv().mpv_render_context_create(&mpvGL_, mpv, params);
}

void MpvClientOGLView::onUpdate(void* data) {
    auto self = *static_cast<std::shared_ptr<std::weak_ptr<MpvClientOGLView>>*>(data);
    platform::MainQueue::async([self] {
        auto view = self->lock();
        if (!view)
            return;
        view->serveEngine();
        if (!view->isBlocked_)
            gtk_gl_area_queue_render(GTK_GL_AREA(view->area_));
    });
}

void MpvClientOGLView::serveEngine() {
    // The engine hands work to the GL thread (the decoder's frame buffers among it) and waits for
    // it to be done here; a frame is only rendered after that, even while the view is blocked.
    std::unique_lock lock(uninitLock_, std::try_to_lock);
    if (!lock || !mpvGL_ || !gtk_widget_get_realized(area_))
        return;
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    libmpv().mpv_render_context_update(mpvGL_);
}

void MpvClientOGLView::startRedrawing() {
    std::lock_guard lock(uninitLock_);
    redrawing_ = true;
    if (mpvGL_)
        libmpv().mpv_render_context_set_update_callback(mpvGL_, &MpvClientOGLView::onUpdate, &self_);
}

void MpvClientOGLView::stopRedrawing() {
    redrawing_ = false;
    if (mpvGL_)
        libmpv().mpv_render_context_set_update_callback(mpvGL_, nullptr, nullptr);
}

void MpvClientOGLView::freeRenderContext() {
    movedAway_ = false;
    if (!mpvGL_) {
        mpv_ = nullptr;
        return;
    }
    if (gtk_widget_get_realized(area_))
        gtk_gl_area_make_current(GTK_GL_AREA(area_));
    libmpv().mpv_render_context_free(mpvGL_);
    mpvGL_ = nullptr;
    mpv_ = nullptr;
    movedAway_ = false;
}

bool MpvClientOGLView::hasRenderContext() const { return mpvGL_ != nullptr; }

void MpvClientOGLView::removeFromSuperview() {
    if (GtkWidget* parent = gtk_widget_get_parent(area_))
        gtk_container_remove(GTK_CONTAINER(parent), area_);
}

void MpvClientOGLView::suspend() { isBlocked_ = true; }

void MpvClientOGLView::resume() {
    if (isBlocked_.exchange(false))
        gtk_gl_area_queue_render(GTK_GL_AREA(area_));
}

void MpvClientOGLView::draw() {
    std::unique_lock lock(uninitLock_, std::try_to_lock);
    if (!lock || !mpvGL_ || isBlocked_) {
        fillBlack();
        return;
    }
    GLint framebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    const int scale = gtk_widget_get_scale_factor(area_);
    mpv_opengl_fbo target{framebuffer, gtk_widget_get_allocated_width(area_) * scale,
                          gtk_widget_get_allocated_height(area_) * scale, 0};
    int flipY = 1;
    int blockForTargetTime = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    libmpv().mpv_render_context_render(mpvGL_, params);
    ++framesDrawn_;
}

MpvVideoSurfaceFactory makeGLViewFactory() {
    return [] { return std::shared_ptr<MpvVideoSurface>(MpvClientOGLView::create()); };
}

} // namespace quro
