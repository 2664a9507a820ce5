#include "platform/MachineIdentity.h"

#include <glib.h>
#include <systemd/sd-id128.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <optional>

namespace quro::platform {

namespace {

// Fixed for this application; changing it changes every installation's vendor identifier.
constexpr sd_id128_t kApplicationId = SD_ID128_MAKE(f0, a0, 9d, e9, 0c, b0, 42, 0b, 8e, fb, 29, c0, fb, df, 41, e9);

std::string upperUuidText(const sd_id128_t& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[id.bytes[i] >> 4];
        text += kHex[id.bytes[i] & 0x0f];
    }
    return text;
}

/// The application id of one account: the first 16 bytes of SHA-256 over the fixed id and the
/// user id's decimal text, so that no two accounts share the id derived from it; for a data folder
/// other than the default one, its path follows after a NUL, which no user id's text holds.
sd_id128_t applicationIdOf(uid_t user, std::optional<std::string_view> dataFolder = std::nullopt) {
    std::array<char, 16> decimal{};
    const auto written = std::to_chars(decimal.data(), decimal.data() + decimal.size(), user);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, kApplicationId.bytes, sizeof kApplicationId.bytes);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(decimal.data()),
                      static_cast<gssize>(written.ptr - decimal.data()));
    if (dataFolder) {
        constexpr guchar kSeparator = 0;
        g_checksum_update(checksum, &kSeparator, 1);
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(dataFolder->data()),
                          static_cast<gssize>(dataFolder->size()));
    }
    std::array<guint8, 32> digest{};
    gsize length = digest.size();
    g_checksum_get_digest(checksum, digest.data(), &length);
    g_checksum_free(checksum);
    sd_id128_t id;
    std::memcpy(id.bytes, digest.data(), sizeof id.bytes);
    return id;
}

} // namespace

std::optional<std::string> vendorIdentifier() { return vendorIdentifier(::getuid()); }

std::optional<std::string> vendorIdentifier(uid_t user) {
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(applicationIdOf(user), &id) < 0)
        return std::nullopt;
    return upperUuidText(id);
}

std::optional<std::string> vendorIdentifier(uid_t user, std::string_view dataFolder) {
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(applicationIdOf(user, dataFolder), &id) < 0)
        return std::nullopt;
    return upperUuidText(id);
}

std::string makeUuidString() {
    std::unique_ptr<gchar, decltype(&g_free)> text(g_uuid_string_random(), &g_free);
    std::string result(text.get());
    for (auto& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

} // namespace quro::platform
