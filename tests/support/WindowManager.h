// Openbox on the test's display, as a desktop's window manager: windows get decorations, and a
// window's fullscreen, maximised or minimised state changes only as a window manager grants it.
#pragma once

#include "platform/MainQueue.h"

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
        const char* argv[] = {"xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK", nullptr};
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    /// Whether it manages the screen within `timeout`.
    bool manages(std::chrono::milliseconds timeout) const {
        return process_ && platform::MainQueue::runUntil([] { return rootNamesAManager(); }, timeout);
    }

private:
    static bool rootNamesAManager() {
        const char* argv[] = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", nullptr};
        gchar* standardOutput = nullptr;
        gint status = 0;
        const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      &standardOutput, nullptr, &status, nullptr);
        const bool found = ran && g_spawn_check_wait_status(status, nullptr) && standardOutput &&
                           std::string(standardOutput).find("window id") != std::string::npos;
        g_free(standardOutput);
        return found;
    }

    GSubprocess* process_ = nullptr;
};

} // namespace quro::testing
