/*
 * Decides whether a page URL belongs to the local server's origin by parsing it with GLib and
 * comparing scheme, host, userinfo and port.
 */
#include "webhost/LoopbackOrigin.h"

#include <glib.h>

#include <string>

namespace quro {

bool LoopbackOrigin::contains(std::string_view pageURL, std::uint16_t serverPort) {
    if (serverPort == 0)
        return false;
    const std::string text(pageURL);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // A URL without an explicit port never matches: GLib reports -1, which never equals a nonzero
    // serverPort.
    const bool sameOrigin = scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host &&
                            (g_ascii_strcasecmp(host, "localhost") == 0 || std::string_view(host) == "127.0.0.1" ||
                             std::string_view(host) == "::1") &&
                            g_uri_get_userinfo(uri) == nullptr && g_uri_get_port(uri) == serverPort;
    g_uri_unref(uri);
    return sameOrigin;
}

} // namespace quro
