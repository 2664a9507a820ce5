/*
 * Hashes the bytes with GLib's SHA-256 checksum, which returns newly allocated lowercase hex that
 * is copied and then freed.
 */
#include "platform/Sha256.h"

#include <glib.h>

namespace quro::platform {

std::string sha256Hex(std::string_view bytes) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                                bytes.size());
    std::string hex(digest);
    g_free(digest);
    return hex;
}

} // namespace quro::platform
