// The engine options that depend on where the native player runs: the one place that says which
// video output the engine draws with and where it reads its configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quro {

/// A screen's size in pixels.
struct ScreenSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct MpvEngineOptions {
    /// "vo". "libmpv" draws through the video surface's render context; tests without a surface
    /// use "null".
    std::string videoOutput = "libmpv";

    /// "ao"; none leaves the engine's own choice. Tests use "null".
    std::optional<std::string> audioOutput;

    /// "config-dir": the engine reads its configuration files from here (and from nowhere else).
    std::filesystem::path configDir = defaultConfigDir();

    /// The size of the screen the video is shown on, which stretching to fill and zooming compare
    /// with; none reads the primary monitor of the default display at set-up (none without a
    /// display).
    std::optional<ScreenSize> screenSize;

    /// The folder "mpv" beside the running executable.
    static std::filesystem::path defaultConfigDir();
};

} // namespace quro
