/*
 * Starts the user's programs on URIs so that each child gets back the user's file-creation mask
 * and default end signals. Desktop-entry applications restore both in a child-setup hook; others
 * launch inside an EndSignalsTakenInThisThread scope.
 */
#include "platform/UserLaunch.h"

#include "platform/EndSignals.h"
#include "platform/PrivateFiles.h"

#include <gio/gdesktopappinfo.h>

namespace quro::platform {

bool launchForUser(GAppInfo* application, const std::vector<std::string>& uris) {
    GList* list = nullptr;
    // The list borrows each string's buffer and frees only its own cells, so `uris` must outlive
    // the launch; the const_cast only fits GList's untyped data.
    for (const auto& uri : uris)
        list = g_list_append(list, const_cast<char*>(uri.c_str()));
    bool launched = false;
    if (G_IS_DESKTOP_APP_INFO(application)) {
        // Runs in the child between fork and exec.
        const auto asTheUsers = +[](gpointer) {
            restoreUserFileCreationMask();
            restoreEndSignals();
        };
        launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(application), list, nullptr,
                                                             G_SPAWN_SEARCH_PATH, asTheUsers, nullptr, nullptr,
                                                             nullptr, nullptr);
    } else {
        // Its own launcher forks from this thread and runs nothing of ours in the child.
        const EndSignalsTakenInThisThread taken;
        launched = g_app_info_launch_uris(application, list, nullptr, nullptr);
    }
    g_list_free(list);
    return launched;
}

bool launchDefaultForUser(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    // Text with no scheme gets no program; the application found is a new reference, released
    // after launching.
    GAppInfo* application = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    if (!application)
        return false;
    const bool launched = launchForUser(application, {uri});
    g_object_unref(application);
    return launched;
}

} // namespace quro::platform
