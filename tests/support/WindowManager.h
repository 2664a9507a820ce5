// Openbox on the test's display, as a desktop's window manager: windows get decorations, and a
// window's fullscreen, maximised or minimised state changes only as a window manager grants it.
#pragma once

#include "platform/MainQueue.h"
#include "support/HelperProgram.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quro::testing {

class WindowManager {
public:
    WindowManager() {
        const char* argv[] = {"openbox", "--sm-disable", nullptr};
        GError* error = nullptr;
        process_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
        if (!process_) {
            ADD_FAILURE() << "openbox (scripts/setup installs it): " << error->message;
            g_error_free(error);
        }
    }
    ~WindowManager() {
        if (!process_)
            return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
        // Killed, it leaves its mark on the root window: the next manager would be taken as
        // managing before it does.
        output({"xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    /// Whether it manages the screen within `timeout`, its key bindings there for good.
    bool manages(std::chrono::milliseconds timeout) const {
        return process_ &&
               platform::MainQueue::runUntil([] { return rootHas("_NET_SUPPORTING_WM_CHECK", "window id"); }, timeout) &&
               settleKeyBindings();
    }

private:
    // The test keyboard's first key after the manager starts can change the server's keymap, and
    // the manager then takes its key bindings off and puts them back: a binding pressed in that
    // moment reaches the focused window instead, and an Alt+F4 closes nothing. A key nobody binds
    // takes that change here, before the test's windows: the manager handles it before it
    // manages any of them, and no later key changes the keymap again.
    static bool settleKeyBindings() { return output({"xdotool", "key", "shift"}).has_value(); }

    /// Whether the root window's property `name` reads with `text` in it.
    static bool rootHas(const char* name, const char* text) {
        const auto read = output({"xprop", "-root", name});
        return read && read->find(text) != std::string::npos;
    }

    GSubprocess* process_ = nullptr;
};

} // namespace quro::testing
