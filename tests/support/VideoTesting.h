// Video fixtures for the player's gui tests: a clip of one colour, and the colour a window shows.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quro::testing {

/// Writes a YUV4MPEG2 clip of `frames` frames of one colour (4:2:0, full range, 25 frames a second).
inline void writeSolidClip(const std::filesystem::path& path, int width, int height, int frames, std::uint8_t y,
                           std::uint8_t u, std::uint8_t v) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\n";
    const std::string luma(static_cast<std::size_t>(width * height), static_cast<char>(y));
    const std::string blue(static_cast<std::size_t>(width * height / 4), static_cast<char>(u));
    const std::string red(static_cast<std::size_t>(width * height / 4), static_cast<char>(v));
    for (int frame = 0; frame < frames; ++frame)
        out << "FRAME\n" << luma << blue << red;
}

/// A red clip's YUV values.
inline void writeRedClip(const std::filesystem::path& path, int frames = 250) {
    writeSolidClip(path, 64, 48, frames, 76, 85, 255);
}

struct Pixel {
    int r = 0, g = 0, b = 0;
    bool isRed() const { return r > 200 && g < 60 && b < 60; }
    bool isBlack() const { return r < 20 && g < 20 && b < 20; }
    std::string text() const { return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b); }
};

/// The pixel at the centre of `window` as the X server holds it; none before the window shows.
inline std::optional<Pixel> centrePixel(GtkWidget* window) {
    GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdkWindow)
        return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, gdk_window_get_width(gdkWindow) / 2,
                                                   gdk_window_get_height(gdkWindow) / 2, 1, 1);
    if (!pixbuf)
        return std::nullopt;
    const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    Pixel pixel{data[0], data[1], data[2]};
    g_object_unref(pixbuf);
    return pixel;
}

} // namespace quro::testing
