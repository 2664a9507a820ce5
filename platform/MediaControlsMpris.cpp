/*
 * Serves an MPRIS 2 player on the session bus through GIO. The constructor parses the
 * introspection XML and asks for the bus name. `busAcquired` registers each parsed interface on
 * one object path. The vtable callbacks answer callers from the last published state and forward
 * commands to the handlers. `publish` stores each state with its monotonic time, from which
 * `Position` is extrapolated. It emits PropertiesChanged for the player properties that differ,
 * and Seeked when the position jumped. Before a connection exists `publish` still stores the
 * state, so later property reads see it.
 */
#include "platform/Log.h"
#include "platform/MediaControls.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

namespace quro::platform {
namespace {

constexpr std::string_view kCategory = "MediaControls";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kFavoriteInterface = "org.quro.Client.Favorite1";

// Parsed into nodeInfo_ by the constructor. A property name that playerProperty and rootProperty
// do not know makes getProperty answer with an UnknownProperty error.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="readwrite"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
  <interface name="org.quro.Client.Favorite1">
    <method name="ToggleFavorite"/>
  </interface>
</node>)";

// Stopped is also what any value outside the listed cases yields, so the property always holds an
// MPRIS status string.
const char* statusText(PlaybackStatus status) {
    switch (status) {
    case PlaybackStatus::playing:
        return "Playing";
    case PlaybackStatus::paused:
        return "Paused";
    case PlaybackStatus::stopped:
        break;
    }
    return "Stopped";
}

const char* loopText(LoopStatus loop) {
    switch (loop) {
    case LoopStatus::track:
        return "Track";
    case LoopStatus::playlist:
        return "Playlist";
    case LoopStatus::none:
        break;
    }
    return "None";
}

// Turns LoopStatus text set over the bus back into the enum. Any other text gives none, which
// setProperty refuses with InvalidArgs.
std::optional<LoopStatus> loopFromText(std::string_view text) {
    if (text == "None")
        return LoopStatus::none;
    if (text == "Track")
        return LoopStatus::track;
    if (text == "Playlist")
        return LoopStatus::playlist;
    return std::nullopt;
}

// The speeds the page offers; a rate set elsewhere widens the range, which must hold it.
double minimumRate(const MediaControlsState& state) { return std::min(0.5, state.rate); }
// Example: a rate of 3.0 makes MaximumRate 3.0, so Rate stays inside the advertised range; a rate
// of 1.0 gives 2.0.
double maximumRate(const MediaControlsState& state) { return std::max(2.0, state.rate); }

// With nothing playing, the dictionary holds only the NoTrack path as the track id.
GVariant* metadataVariant(const std::optional<NowPlayingInfo>& info) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (!info) {
        g_variant_builder_add(&builder, "{sv}", "mpris:trackid",
                              g_variant_new_object_path("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
        return g_variant_builder_end(&builder);
    }
    // GVariant strings must be valid UTF-8, so invalid text is replaced by an empty string rather
    // than passed on.
    const auto validText = [](const std::string& text) { return g_utf8_validate(text.data(), -1, nullptr) ? text : ""; };
    // g_variant_new_object_path requires a valid object path, so a malformed id falls back to
    // NoTrack.
    const auto trackId = g_variant_is_object_path(info->trackId.c_str()) ? info->trackId
                                                                          : "/org/mpris/MediaPlayer2/TrackList/NoTrack";
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(trackId.c_str()));
    g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(validText(info->title).c_str()));
    g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(validText(info->album).c_str()));
    if (info->artist) {
        const auto artist = validText(*info->artist);
        // A NULL-terminated array with length 1 makes a one-element artist list. `artist` outlives
        // the call because it is a named local.
        const gchar* artists[] = {artist.c_str(), nullptr};
        g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    if (info->lengthUs)
        g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(*info->lengthUs));
    if (info->artUrl && info->artUrl->starts_with("file://"))
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(validText(*info->artUrl).c_str()));
    // Liked maps to a user rating of 1.0 and not liked to 0.0. An unknown value leaves the key
    // out.
    if (info->liked)
        g_variant_builder_add(&builder, "{sv}", "xesam:userRating", g_variant_new_double(*info->liked ? 1.0 : 0.0));
    return g_variant_builder_end(&builder);
}

class MprisMediaControls final : public MediaControls {
public:
    // The first publish measures elapsed time from construction. If the XML fails to parse, no
    // name is requested and no connection is made, so publish only stores state.
    MprisMediaControls(const std::string& playerName, std::string desktopEntry, Handlers handlers)
        : desktopEntry_(std::move(desktopEntry))
        , handlers_(std::move(handlers))
        , publishedAt_(g_get_monotonic_time()) {
        GError* error = nullptr;
        nodeInfo_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!nodeInfo_) {
            log(std::string("The media controls' interface does not parse: ") + error->message, kCategory);
            g_error_free(error);
            return;
        }
        const std::string busName = "org.mpris.MediaPlayer2." + playerName;
        // With DO_NOT_QUEUE, a name already owned elsewhere calls nameLost instead of waiting to
        // take the name over. `this` is the user data of all three callbacks, with no destroy
        // notify, so the name must be unowned before the object dies.
        ownerId_ = g_bus_own_name(G_BUS_TYPE_SESSION, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                  &MprisMediaControls::busAcquired, &MprisMediaControls::nameAcquired,
                                  &MprisMediaControls::nameLost, this,
                                  nullptr);
    }

    // Unowning first stops further name callbacks on this object. The registrations are undone
    // while the connection is still referenced.
    ~MprisMediaControls() override {
        if (ownerId_)
            g_bus_unown_name(ownerId_);
        if (connection_) {
            for (const auto id : registrations_)
                g_dbus_connection_unregister_object(connection_, id);
            g_object_unref(connection_);
        }
        if (nodeInfo_)
            g_dbus_node_info_unref(nodeInfo_);
    }

    void publish(const MediaControlsState& state) override {
        // Elapsed time since the last publish lets isSeek compare the new position with where the
        // old state would have played to.
        const auto now = g_get_monotonic_time();
        const bool seeked = isSeek(state_, now - publishedAt_, state);
        // The old state is kept for the comparisons below, since state_ is replaced next.
        const auto previous = state_;
        state_ = state;
        publishedAt_ = now;
        // Without a connection nothing is emitted. Get calls that arrive later read state_
        // directly.
        if (!connection_)
            return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        bool any = false;
        // playerProperty reads state_, already the new state, so each listed property carries its
        // new value.
        const auto add = [&](const char* name, bool differs) {
            if (!differs)
                return;
            g_variant_builder_add(&changed, "{sv}", name, playerProperty(name));
            any = true;
        };
        // Position is never listed: it moves with the clock, and jumps are announced by Seeked
        // below.
        add("Metadata", previous.nowPlaying != state.nowPlaying);
        add("PlaybackStatus", previous.status != state.status);
        add("Rate", previous.rate != state.rate);
        add("MinimumRate", minimumRate(previous) != minimumRate(state));
        add("MaximumRate", maximumRate(previous) != maximumRate(state));
        add("Shuffle", previous.shuffle != state.shuffle);
        add("LoopStatus", previous.loop != state.loop);
        add("CanGoNext", previous.canGoNext != state.canGoNext);
        add("CanGoPrevious", previous.canGoPrevious != state.canGoPrevious);
        add("CanPlay", previous.canPlay != state.canPlay);
        add("CanPause", previous.canPause != state.canPause);
        add("CanSeek", previous.canSeek != state.canSeek);
        // g_variant_new consumes the builder. When nothing changed, the builder must be cleared
        // instead to free it.
        if (any)
            g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged",
                                          g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
        else
            g_variant_builder_clear(&changed);
        // Sent after PropertiesChanged, with the new position taken at zero elapsed time.
        if (seeked)
            g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                          g_variant_new("(x)", positionAfter(state_, 0)), nullptr);
    }

private:
    // Called once the session connection exists, before the name is acquired. Registering here
    // means the object is served by the time the name appears.
    static void busAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
        auto& self = *static_cast<MprisMediaControls*>(data);
        self.connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
        static const GDBusInterfaceVTable vtable = {&MprisMediaControls::methodCall, &MprisMediaControls::getProperty,
                                                    &MprisMediaControls::setProperty, {}};
        // The favourite interface goes on the same path as the two MPRIS ones. A failed
        // registration is logged, and the remaining interfaces are still tried.
        for (GDBusInterfaceInfo** interface = self.nodeInfo_->interfaces; *interface; ++interface) {
            GError* error = nullptr;
            const guint id = g_dbus_connection_register_object(connection, kObjectPath, *interface, &vtable, &self,
                                                               nullptr, &error);
            if (id)
                self.registrations_.push_back(id);
            else {
                log(std::string("The media controls cannot be served: ") + error->message, kCategory);
                g_error_free(error);
            }
        }
    }

    // Lets nameLost tell a session that ended after the name was held from a name that was never
    // obtained.
    static void nameAcquired(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<MprisMediaControls*>(data)->named_ = true;
    }

    static void nameLost(GDBusConnection* connection, const gchar* name, gpointer data) {
        auto& self = *static_cast<MprisMediaControls*>(data);
        // Losing the bus at the end of the session is no news.
        if (!connection && self.named_)
            return;
        self.named_ = false;
        // A connection means the bus works but another process holds the name. No connection means
        // no session bus could be reached.
        log(std::string(connection ? "Another program shows its media controls as " : "No session bus for ") + name,
            kCategory);
    }

    // Every call except OpenUri gets an empty success reply, including commands refused because
    // their Can* flag is off. Quit on the root interface does nothing, matching CanQuit false.
    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<MprisMediaControls*>(data);
        const std::string_view name(method);
        const auto command = [&](Command value) {
            if (self.handlers_.command)
                self.handlers_.command(value);
        };
        if (g_strcmp0(interface, kRootInterface) == 0) {
            if (name == "Raise")
                command(Command::raise);
        } else if (g_strcmp0(interface, kFavoriteInterface) == 0) {
            // The favourite interface has only ToggleFavorite, so any call on it toggles.
            command(Command::toggleFavorite);
        } else if (name == "OpenUri") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.mpris.MediaPlayer2.Player.Error.NotSupported",
                                                       "Opening addresses is not supported");
            return;
        } else if (name == "Next" && self.state_.canGoNext) {
            command(Command::next);
        } else if (name == "Previous" && self.state_.canGoPrevious) {
            command(Command::previous);
        } else if (name == "Pause" && self.state_.canPause) {
            command(Command::pause);
        } else if (name == "Play" && self.state_.canPlay) {
            command(Command::play);
        } else if (name == "PlayPause" && self.state_.canPause) {
            command(Command::playPause);
        } else if (name == "Stop") {
            command(Command::stop);
        } else if (name == "Seek" && self.state_.canSeek) {
            gint64 offset = 0;
            // GIO checks incoming arguments against the registered introspection before dispatch,
            // so the signature here is (x).
            g_variant_get(parameters, "(x)", &offset);
            if (self.handlers_.seek)
                self.handlers_.seek(offset);
        } else if (name == "SetPosition" && self.state_.canSeek) {
            const gchar* trackId = nullptr;
            gint64 position = 0;
            // "&o" borrows the path from parameters, which stay alive for this call.
            g_variant_get(parameters, "(&ox)", &trackId, &position);
            const auto& shown = self.state_.nowPlaying;
            // Without a known length, any non-negative position is inside. Example: with a 180 s
            // length, 180 s is accepted, while 181 s or -1 is ignored.
            const bool inside = position >= 0 && (!shown || !shown->lengthUs || position <= *shown->lengthUs);
            // A position for another track, or outside this one, is ignored as MPRIS asks.
            if (shown && shown->trackId == trackId && inside && self.handlers_.setPosition)
                self.handlers_.setPosition(trackId, position);
        }
        // Reached by every path but OpenUri, which has already replied; each invocation must be
        // answered exactly once.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Returns a new GVariant built from state_, or null for an unknown name.
    GVariant* playerProperty(std::string_view name) const {
        if (name == "PlaybackStatus")
            return g_variant_new_string(statusText(state_.status));
        if (name == "LoopStatus")
            return g_variant_new_string(loopText(state_.loop));
        if (name == "Rate")
            return g_variant_new_double(state_.rate);
        if (name == "MinimumRate")
            return g_variant_new_double(minimumRate(state_));
        if (name == "MaximumRate")
            return g_variant_new_double(maximumRate(state_));
        // Fixed at 1.0 because setProperty accepts Volume but changes nothing.
        if (name == "Volume")
            return g_variant_new_double(1.0);
        if (name == "Shuffle")
            return g_variant_new_boolean(state_.shuffle);
        if (name == "Metadata")
            return metadataVariant(state_.nowPlaying);
        // Computed at read time, so readers see the position advance while playing without any
        // signal.
        if (name == "Position")
            return g_variant_new_int64(positionAfter(state_, g_get_monotonic_time() - publishedAt_));
        if (name == "CanGoNext")
            return g_variant_new_boolean(state_.canGoNext);
        if (name == "CanGoPrevious")
            return g_variant_new_boolean(state_.canGoPrevious);
        if (name == "CanPlay")
            return g_variant_new_boolean(state_.canPlay);
        if (name == "CanPause")
            return g_variant_new_boolean(state_.canPause);
        if (name == "CanSeek")
            return g_variant_new_boolean(state_.canSeek);
        if (name == "CanControl")
            return g_variant_new_boolean(TRUE);
        return nullptr;
    }

    // The URI schemes and MIME types are empty, matching OpenUri's refusal.
    GVariant* rootProperty(std::string_view name) const {
        if (name == "CanQuit" || name == "HasTrackList")
            return g_variant_new_boolean(FALSE);
        if (name == "CanRaise")
            return g_variant_new_boolean(TRUE);
        if (name == "Identity")
            return g_variant_new_string("Quro");
        if (name == "DesktopEntry")
            return g_variant_new_string(desktopEntry_.c_str());
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
            return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                 const gchar* property, GError** error, gpointer data) {
        const auto& self = *static_cast<MprisMediaControls*>(data);
        // Root names go to rootProperty. Every other interface, the favourite one included, goes
        // to playerProperty.
        GVariant* value = g_strcmp0(interface, kRootInterface) == 0 ? self.rootProperty(property)
                                                                    : self.playerProperty(property);
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return value;
    }

    // Forwards the request and returns TRUE without touching state_. The new value shows only once
    // the application publishes a state that holds it.
    static gboolean setProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GVariant* value, GError** error, gpointer data) {
        auto& self = *static_cast<MprisMediaControls*>(data);
        const std::string_view name(property);
        if (name == "Shuffle" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            if (self.handlers_.setShuffle)
                self.handlers_.setShuffle(g_variant_get_boolean(value));
            return TRUE;
        }
        if (name == "LoopStatus" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            const auto loop = loopFromText(g_variant_get_string(value, nullptr));
            if (!loop) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Unknown loop status");
                return FALSE;
            }
            if (self.handlers_.setLoopStatus)
                self.handlers_.setLoopStatus(*loop);
            return TRUE;
        }
        // Rate and volume are shown, not set here: playback speed and loudness are the page's and
        // the system's.
        if (name == "Rate" || name == "Volume")
            return TRUE;
        // Reached by any other property, and by Shuffle or LoopStatus when the value has the wrong
        // type.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property);
        return FALSE;
    }

    const std::string desktopEntry_;
    const Handlers handlers_;
    // Null when the introspection failed to parse.
    GDBusNodeInfo* nodeInfo_ = nullptr;
    // Zero when no name was requested.
    guint ownerId_ = 0;
    bool named_ = false;
    // Set in busAcquired with a reference of its own, released in the destructor; null until then.
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> registrations_;
    // The last published state; method calls check its Can* flags and property reads use its
    // values.
    MediaControlsState state_;
    // In g_get_monotonic_time microseconds, the unit of positionAfter's elapsed time.
    std::int64_t publishedAt_;
};

} // namespace

std::unique_ptr<MediaControls> makeMprisMediaControls(const std::string& playerName, const std::string& desktopEntry,
                                                      MediaControls::Handlers handlers) {
    // Always returns controls, even without a session bus; failures show only in the log.
    return std::make_unique<MprisMediaControls>(playerName, desktopEntry, std::move(handlers));
}

} // namespace quro::platform
