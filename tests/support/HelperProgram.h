// Helper programs the desktop tests run on their display (xdotool, xprop), run to their end.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace quro::testing {

/// Runs a helper program to its end; answers its standard output, none when it failed.
inline std::optional<std::string> output(const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    for (const auto& word : command)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    gchar* standardOutput = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &standardOutput, nullptr, &status, nullptr);
    std::optional<std::string> text;
    if (ran && g_spawn_check_wait_status(status, nullptr))
        text = standardOutput ? standardOutput : "";
    g_free(standardOutput);
    return text;
}

} // namespace quro::testing
