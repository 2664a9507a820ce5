// Starts a command line as the application opens a file for the user.
#pragma once

#include "platform/UserLaunch.h"

#include <gio/gio.h>

#include <filesystem>
#include <string>

namespace quro::testing {

/// Runs `commandLine` through `platform::launchForUser` with `file` as its argument; false when it
/// could not start.
inline bool launchForUserWithFile(const std::string& commandLine, const std::filesystem::path& file) {
    GAppInfo* program =
        g_app_info_create_from_commandline(commandLine.c_str(), "test", G_APP_INFO_CREATE_NONE, nullptr);
    if (!program)
        return false;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const bool launched = uri && platform::launchForUser(program, {uri});
    g_free(uri);
    g_object_unref(program);
    return launched;
}

} // namespace quro::testing
