/*
 * Keeps one running instance per data folder on the session bus. applicationId turns a folder into
 * a GApplication id: the bundle id for the default folder, otherwise the bundle id plus part of a
 * SHA-256 of the normalised path. lookAt probes whether an instance owns an id, and handOver
 * passes it a quick action and then URLs or a plain activation through
 * org.freedesktop.Application. An ApplicationInstance object installs the "shortcut" action on the
 * local application, so that hand-overs from later starts reach its callback. Without
 * DBUS_SESSION_BUS_ADDRESS no bus is opened, and flags makes the application non-unique.
 */
#include "webhost/ApplicationInstance.h"

#include "platform/AppIdentity.h"
#include "platform/Log.h"

#include <gio/gio.h>

#include <algorithm>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";
constexpr const char* kShortcutAction = "shortcut";
constexpr const char* kFreedesktopApplication = "org.freedesktop.Application";

// Makes the path absolute and resolves symlinks in the parts that exist, so two spellings of one
// folder give one id. If that fails, it falls back to lexical normalisation only.
std::filesystem::path normalised(const std::filesystem::path& folder) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
    if (error)
        resolved = std::filesystem::absolute(folder, error).lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

/// The session bus, or none without one: without an address GLib would look for a bus through the
/// display, which can hang.
GDBusConnection* sessionBus() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return nullptr;
    GError* error = nullptr;
    // A failed connection answers null and its error is dropped. The caller owns the returned
    // reference and must unref it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

/// Where GApplication puts its interfaces: the id as a path.
std::string objectPath(const std::string& id) {
    std::string path = "/" + id;
    // For example, "org.quro.client.d1a-b" becomes "/org/quro/client/d1a_b".
    for (auto& c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

/// How a call to an instance went.
enum class Reply { taken, gone, timedOut, refused };

/// Calls `method` of `interface` on the instance registered under `id`, waiting at most until
/// `deadline`, and expecting a reply of `replyType` (any when null); takes `parameters` (floating).
Reply call(GDBusConnection* bus, const std::string& id, const char* interface, const char* method,
           GVariant* parameters, const GVariantType* replyType,
           std::chrono::steady_clock::time_point deadline) {
    // The time left is recomputed for each call, so several calls share one deadline. It is
    // clamped to at least 1 ms, so a past deadline still makes a short call rather than passing
    // zero or a negative value; the upper bound keeps it within gint.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto milliseconds =
        static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, G_MAXINT));
    GError* error = nullptr;
    // NO_AUTO_START means only an instance already running can answer; the bus does not start one.
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), objectPath(id).c_str(), interface, method,
                                                  parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  milliseconds, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return Reply::taken;
    }
    // A timeout maps to timedOut and an unknown or unowned name maps to gone. Any other error,
    // such as a missing method, maps to refused.
    const auto how = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Reply::timedOut
                     : g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
                         ? Reply::gone
                         : Reply::refused;
    g_clear_error(&error);
    return how;
}

/// What a start tells the instance beside what it hands over, as GTK's own hand-over does: the
/// token that lets the instance raise its window.
GVariant* platformData() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // Empty variables are left out; an empty dictionary is still a valid argument.
    if (const char* startup = g_getenv("DESKTOP_STARTUP_ID"); startup && *startup)
        g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(&builder, "{sv}", "activation-token", g_variant_new_string(token));
    return g_variant_builder_end(&builder);
}

} // namespace

std::string ApplicationInstance::applicationId(const std::filesystem::path& dataRoot,
                                               const std::filesystem::path& defaultRoot) {
    // Both folders are normalised before they are compared, so a default given as "data/" still
    // matches "data".
    const auto folder = normalised(dataRoot).string();
    const std::string bundle(platform::kBundleIdentifier);
    if (folder == normalised(defaultRoot).string())
        return bundle;
    // Only the first 32 of the 64 hex digits are kept. The id is the bundle id, then ".d", then
    // those digits.
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(folder.data()), folder.size());
    std::string id = bundle + ".d" + std::string(digest, 32);
    g_free(digest);
    return id;
}

ApplicationInstance::Answer ApplicationInstance::lookAt(const std::string& id, std::chrono::milliseconds timeout) {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return Answer::nobody;
    // DescribeAll is a read-only query answered by a registered GApplication; only whether a reply
    // arrives matters.
    const auto reply = call(bus, id, "org.gtk.Actions", "DescribeAll", nullptr,
                            G_VARIANT_TYPE("(a{s(bgav)})"), std::chrono::steady_clock::now() + timeout);
    g_object_unref(bus);
    // A refused call and a vanished owner both count as nobody. Only a timeout counts as silent,
    // meaning something may hold the name without answering in time.
    return reply == Reply::taken      ? Answer::answered
           : reply == Reply::timedOut ? Answer::silent
                                      : Answer::nobody;
}

ApplicationInstance::Answer ApplicationInstance::handOver(const std::string& id,
                                                          const std::optional<std::string>& shortcutId,
                                                          const std::vector<std::string>& urls,
                                                          std::chrono::milliseconds timeout) {
    GDBusConnection* bus = sessionBus();
    if (!bus)
        return Answer::nobody;
    // One deadline bounds the whole hand-over: the action call and the later Open or Activate
    // share it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto reply = Reply::taken;
    if (shortcutId) {
        // The string is wrapped as a variant inside an "av" array, as ActivateAction takes it. The
        // floating values are consumed by their containers and by the call, so nothing is freed
        // here.
        GVariant* parameter = g_variant_new_variant(g_variant_new_string(shortcutId->c_str()));
        reply =
            call(bus, id, kFreedesktopApplication, "ActivateAction",
                 g_variant_new("(s@av@a{sv})", kShortcutAction,
                               g_variant_new_array(G_VARIANT_TYPE_VARIANT, &parameter, 1), platformData()),
                 nullptr, deadline);
    }
    // The second call is made only when the shortcut step, if there was one, was taken. With no
    // URLs it is a plain Activate, which follows a shortcut too.
    if (reply == Reply::taken && urls.empty()) {
        reply = call(bus, id, kFreedesktopApplication, "Activate", g_variant_new("(@a{sv})", platformData()),
                     nullptr, deadline);
    } else if (reply == Reply::taken) {
        // As the instance would have read them from a command line of its own.
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
        for (const auto& url : urls) {
            GFile* file = g_file_new_for_commandline_arg(url.c_str());
            gchar* uri = g_file_get_uri(file);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
            g_object_unref(file);
        }
        reply = call(bus, id, kFreedesktopApplication, "Open",
                     g_variant_new("(as@a{sv})", &uris, platformData()), nullptr, deadline);
    }
    g_object_unref(bus);
    // gone answers nobody, while timedOut and refused both answer silent, so the caller cannot
    // tell a hung instance from one that rejected the call.
    return reply == Reply::taken ? Answer::answered : reply == Reply::gone ? Answer::nobody : Answer::silent;
}

int ApplicationInstance::flags() {
    // HANDLES_OPEN lets URLs arrive through the open signal. Without a bus address the application
    // is non-unique, so registration does not use the bus and every start runs on its own.
    return G_APPLICATION_HANDLES_OPEN | (g_getenv("DBUS_SESSION_BUS_ADDRESS") ? 0 : G_APPLICATION_NON_UNIQUE);
}

ApplicationInstance::ApplicationInstance(GApplication* application,
                                         std::function<void(const std::string& shortcutId)> onShortcut)
    : application_(application)
    , action_(g_simple_action_new(kShortcutAction, G_VARIANT_TYPE_STRING))
    , onShortcut_(std::move(onShortcut)) {
    // The action is typed to take a string. An activation without a parameter, or with no callback
    // set, does nothing.
    g_signal_connect(action_, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                         auto& instance = *static_cast<ApplicationInstance*>(data);
                         if (parameter && instance.onShortcut_)
                             instance.onShortcut_(g_variant_get_string(parameter, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
}

ApplicationInstance::~ApplicationInstance() {
    // The handler is disconnected first, so an activation during teardown cannot reach this
    // object. Then the action leaves the application and its own reference is dropped.
    g_signal_handlers_disconnect_by_data(action_, this);
    g_action_map_remove_action(G_ACTION_MAP(application_), kShortcutAction);
    g_object_unref(action_);
}

bool ApplicationInstance::registerHandingOver(const std::optional<std::string>& shortcutId) {
    GError* error = nullptr;
    // Registration either claims the id on the bus, or finds another owner, in which case the
    // application becomes remote.
    if (!g_application_register(application_, nullptr, &error)) {
        log(std::string("Could not register the application: ") + (error ? error->message : "unknown error"),
            kCategory);
        g_clear_error(&error);
        return false;
    }
    // Being the primary instance answers false, just as a failed registration does.
    if (!g_application_get_is_remote(application_))
        return false;
    // On a remote application, activating the action forwards it over the bus to the running
    // instance instead of running the local handler.
    if (shortcutId)
        g_action_group_activate_action(G_ACTION_GROUP(application_), kShortcutAction,
                                       g_variant_new_string(shortcutId->c_str()));
    return true;
}

} // namespace quro
