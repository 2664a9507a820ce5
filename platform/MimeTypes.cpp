/*
 * Maps a path's extension to a Content-Type by a linear search of a fixed table of lowercase
 * extensions, after lowercasing the extension and folding the spellings jpeg and htm onto jpg and
 * html; any extension not in the table falls back to a generic binary type.
 */
#include "platform/MimeTypes.h"

#include <array>
#include <string>
#include <utility>

namespace quro::platform {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"vtt", "text/vtt; charset=utf-8"},
    {"srt", "application/x-subrip"},
    {"ass", "text/x-ssa; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
}};

} // namespace

std::string_view mimeTypeForPath(const std::filesystem::path& file) {
    auto extension = file.extension().string();
    // Drops the leading dot; a bare "." (from a name ending in a dot) keeps it and so matches
    // nothing, as does the empty extension of a name without one.
    if (extension.size() > 1)
        extension.erase(0, 1);
    // Only ASCII letters are folded, so "Photo.JPEG" becomes "jpeg" and then "jpg".
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (extension == "jpeg" || extension == "htm")
        extension = extension == "jpeg" ? "jpg" : "html";
    for (const auto& [known, type] : kTypes)
        if (known == extension)
            return type;
    return "application/octet-stream";
}

} // namespace quro::platform
