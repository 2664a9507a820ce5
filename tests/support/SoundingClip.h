// A film with sound for the tests that listen to the player: the engine's own encoder writes a test
// picture beside a steady tone, in AC3 5.1 as films come, which the player decodes where the sound
// server takes no pass-through.
#pragma once

#include <mpv/client.h>

#include <filesystem>
#include <string>

namespace quro::testing {

/// Writes `seconds` of a 64x48 moving picture at 25 frames a second with a 440 Hz tone in AC3 5.1,
/// as Matroska; false when this engine cannot encode it.
inline bool writeSoundingClip(const std::filesystem::path& path, int seconds) {
    mpv_handle* encoder = mpv_create();
    if (!encoder)
        return false;
    const std::string length = std::to_string(seconds);
    const std::pair<const char*, const char*> options[] = {
        {"config", "no"}, {"terminal", "no"}, {"o", path.c_str()}, {"of", "matroska"}, {"ovc", "mpeg4"},
        {"oac", "ac3"},   {"oacopts", "b=192k"}, {"audio-channels", "5.1"}, {"end", length.c_str()},
    };
    bool usable = true;
    for (const auto& [name, value] : options)
        usable = usable && mpv_set_option_string(encoder, name, value) >= 0;
    usable = usable && mpv_initialize(encoder) >= 0;
    const char* load[] = {"loadfile",
                          "av://lavfi:testsrc=size=64x48:rate=25[out0];sine=frequency=440:sample_rate=48000[out1]",
                          nullptr};
    usable = usable && mpv_command(encoder, load) >= 0;
    bool written = false;
    while (usable) {
        const mpv_event* event = mpv_wait_event(encoder, -1);
        if (event->event_id == MPV_EVENT_END_FILE) {
            written = static_cast<const mpv_event_end_file*>(event->data)->reason == MPV_END_FILE_REASON_EOF;
            break;
        }
        if (event->event_id == MPV_EVENT_SHUTDOWN)
            break;
    }
    mpv_terminate_destroy(encoder);
    std::error_code error;
    return written && std::filesystem::file_size(path, error) > 0 && !error;
}

} // namespace quro::testing
