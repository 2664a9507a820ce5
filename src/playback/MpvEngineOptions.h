// The engine options that depend on where the native player runs (which video and audio output
// the engine uses, the screen it shows on) and the fixed options that keep the engine to what the
// player commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    /// "ao": by default the desktop's sound servers and the sound card itself, in the engine's own
    /// order. Not its wrappers over these (SDL's, which takes a pass-through stream only to turn it
    /// into something else): closing one can hang the engine's play loop for good. Tests use "null".
    std::string audioOutput = "pipewire,pulse,alsa,jack";

    /// The size of the screen the video is shown on, which stretching to fill and zooming compare
    /// with; none reads the primary monitor of the default display when a play request comes on
    /// the main thread (none without a display).
    std::optional<ScreenSize> screenSize;

    /// Set before the engine is initialised, each with its own call: no configuration files (from
    /// any folder, the one beside the executable included), no scripts (no downloader hook that
    /// would run an installed downloader for a web address, no on-screen controller, statistics,
    /// console or automatic profiles) and no key or mouse bindings. The engine then does only
    /// what the player commands.
    static const std::vector<std::pair<std::string, std::string>>& sealedOptions();
};

} // namespace quro
