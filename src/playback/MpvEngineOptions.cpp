#include "playback/MpvEngineOptions.h"

#include <system_error>

namespace quro {

std::filesystem::path MpvEngineOptions::defaultConfigDir() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path(error) / "mpv";
    return executable.parent_path() / "mpv";
}

} // namespace quro
