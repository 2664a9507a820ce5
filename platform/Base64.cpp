/*
 * Wraps GLib's base64 encoder and decoder. Decoding accepts a text only when re-encoding its bytes
 * gives back exactly the same text.
 */
#include "platform/Base64.h"

#include <glib.h>

namespace quro::platform {

std::string encodeBase64(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string result(text);
    g_free(text);
    return result;
}

std::optional<std::string> decodeBase64(const std::string& text) {
    // An empty text decodes to no bytes without a call into GLib.
    if (text.empty())
        return std::string();
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string result(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    // Any text GLib decoded leniently re-encodes differently and is rejected here.
    if (encodeBase64(result) != text)
        return std::nullopt;
    return result;
}

} // namespace quro::platform
