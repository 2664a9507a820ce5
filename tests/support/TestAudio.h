// Small media files and texts for the native player tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quro::testing {

/// Writes `seconds` of a 440 Hz tone as 16-bit mono PCM at 8 kHz; with `software`, a LIST chunk
/// naming it stands before the sound, as common encoders write one.
inline void writeWav(const std::filesystem::path& path, double seconds, std::string_view software = {}) {
    const std::uint32_t rate = 8000;
    const auto samples = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t dataBytes = samples * 2;
    // "INFO", then the "ISFT" entry: its text with a NUL, padded to an even length.
    const std::uint32_t softwareBytes = static_cast<std::uint32_t>(software.size() + 1 + (software.size() + 1) % 2);
    const std::uint32_t listBytes = software.empty() ? 0 : 8 + 4 + 8 + softwareBytes;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    const auto u16 = [&](std::uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    out.write("RIFF", 4);
    u32(36 + listBytes + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    if (!software.empty()) {
        out.write("LIST", 4);
        u32(listBytes - 8);
        out.write("INFOISFT", 8);
        u32(softwareBytes);
        out << software << std::string(softwareBytes - software.size(), '\0');
    }
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}

/// A number as the default stream writes it (1500, 1234.5), for recorded listener calls.
inline std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace quro::testing
