// The media controls that another process offers on the session bus (MPRIS 2), read as a
// desktop's applet reads them: the first "org.mpris.MediaPlayer2.*" name on the bus, whatever
// instance suffix it carries.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro::testing {

/// The bus name of the first MPRIS player on the session bus; none while there is none.
inline std::optional<std::string> mprisPlayerName() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return std::nullopt;
    std::optional<std::string> player;
    if (GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr)) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (!player && g_variant_iter_next(iter, "&s", &name))
            if (std::string_view(name).starts_with("org.mpris.MediaPlayer2."))
                player = name;
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    g_object_unref(bus);
    return player;
}

/// A property of the player interface of the first MPRIS player, read anew (the caller unrefs
/// it); none while there is no player or it does not answer.
inline GVariant* mprisPlayerProperty(const char* property) {
    const auto player = mprisPlayerName();
    GDBusConnection* bus = player ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
    if (!bus)
        return nullptr;
    GVariant* value = nullptr;
    if (GVariant* reply = g_dbus_connection_call_sync(
            bus, player->c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", property), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return value;
}

/// A flag of the player interface ("CanGoNext"); none while unread.
inline std::optional<bool> mprisPlayerFlag(const char* property) {
    GVariant* value = mprisPlayerProperty(property);
    std::optional<bool> flag;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        flag = g_variant_get_boolean(value);
    if (value)
        g_variant_unref(value);
    return flag;
}

/// The position the player shows, in ms; none while unread.
inline std::optional<std::int64_t> mprisPlayerPositionMs() {
    GVariant* value = mprisPlayerProperty("Position");
    std::optional<std::int64_t> position;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
        position = g_variant_get_int64(value) / 1000;
    if (value)
        g_variant_unref(value);
    return position;
}

/// The title of what the player shows ("xesam:title"); none while it shows nothing.
inline std::optional<std::string> mprisPlayerTitle() {
    GVariant* value = mprisPlayerProperty("Metadata");
    std::optional<std::string> title;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) {
        const gchar* text = nullptr;
        if (g_variant_lookup(value, "xesam:title", "&s", &text))
            title = text;
    }
    if (value)
        g_variant_unref(value);
    return title;
}

/// What the player says it does ("Playing", "Paused", "Stopped"); empty while unread.
inline std::string mprisPlayerStatus() {
    GVariant* value = mprisPlayerProperty("PlaybackStatus");
    std::string status;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        status = g_variant_get_string(value, nullptr);
    if (value)
        g_variant_unref(value);
    return status;
}

/// Runs a method of the player interface ("Pause", "Play", "Stop", "Next"), as an applet's button
/// does; false while there is no player or it does not answer.
inline bool mprisPlayerCall(const char* method) {
    const auto player = mprisPlayerName();
    GDBusConnection* bus = player ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, player->c_str(), "/org/mpris/MediaPlayer2",
                                                  "org.mpris.MediaPlayer2.Player", method, nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

} // namespace quro::testing
