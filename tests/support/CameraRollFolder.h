// A camera-roll folder for tests: albums as sub-folders, photos with an EXIF date, videos.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/time.h>

namespace quro::testing {

/// A JPEG that holds nothing but an EXIF date ("YYYY:MM:DD HH:MM:SS") and `padding` bytes.
inline std::string jpegWithExifDate(const std::string& date, std::size_t padding = 0) {
    std::string tiff = std::string("II\x2a\x00\x08\x00\x00\x00", 8);
    tiff += std::string("\x01\x00", 2);                                 // one entry
    tiff += std::string("\x32\x01\x02\x00\x14\x00\x00\x00\x1a\x00\x00\x00", 12); // DateTime, ASCII, 20, at 26
    tiff += std::string("\x00\x00\x00\x00", 4);                         // no next IFD
    std::string text = date;
    text.resize(20, '\0');
    tiff += text;
    const std::string exif = std::string("Exif\0\0", 6) + tiff;
    const auto length = static_cast<std::uint16_t>(exif.size() + 2);
    std::string jpeg = std::string("\xff\xd8\xff\xe1", 4);
    jpeg += static_cast<char>(length >> 8);
    jpeg += static_cast<char>(length & 0xff);
    jpeg += exif;
    jpeg += std::string(padding, '\x5a');
    jpeg += std::string("\xff\xd9", 2);
    return jpeg;
}

/// Writes `contents` at `file` (folders made) with its modification time `secondsSince1970`.
inline void writeAsset(const std::filesystem::path& file, const std::string& contents, std::int64_t secondsSince1970 = 0) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    if (secondsSince1970 > 0) {
        timeval times[2] = {{static_cast<time_t>(secondsSince1970), 0}, {static_cast<time_t>(secondsSince1970), 0}};
        ::utimes(file.c_str(), times);
    }
}

} // namespace quro::testing
