/*
 * Holds the fixed engine options that keep the engine to what the player commands.
 */
#include "playback/MpvEngineOptions.h"

namespace quro {

const std::vector<std::pair<std::string, std::string>>& MpvEngineOptions::sealedOptions() {
    // The function-local static is built once on the first call and returned by reference from
    // then on.
    static const std::vector<std::pair<std::string, std::string>> options = {
        {"config", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"osc", "no"},
        {"load-stats-overlay", "no"},
        {"load-osd-console", "no"},
        {"load-auto-profiles", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"input-cursor", "no"},
        {"input-terminal", "no"},
        {"terminal", "no"},
        {"resume-playback", "no"},
        {"save-position-on-quit", "no"},
    };
    return options;
}

} // namespace quro
