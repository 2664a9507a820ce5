// The engine options that depend on where the native player runs: the one place that says which
// video output the engine draws with and where it reads its configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quro {

struct MpvEngineOptions {
    /// "vo". "libmpv" draws through the video surface's render context; tests without a surface
    /// use "null".
    std::string videoOutput = "libmpv";

    /// "ao"; none leaves the engine's own choice. Tests use "null".
    std::optional<std::string> audioOutput;

    /// "config-dir": the engine reads its configuration files from here (and from nowhere else).
    std::filesystem::path configDir = defaultConfigDir();

    /// The folder "mpv" beside the running executable.
    static std::filesystem::path defaultConfigDir();
};

} // namespace quro
