#include "webhost/ApplicationInstance.h"

#include "platform/AppIdentity.h"
#include "platform/Log.h"

#include <gio/gio.h>

#include <algorithm>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";
constexpr const char* kShortcutAction = "shortcut";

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

} // namespace

std::string ApplicationInstance::applicationId(const std::filesystem::path& dataRoot,
                                               const std::filesystem::path& defaultRoot) {
    const auto folder = normalised(dataRoot).string();
    const std::string bundle(platform::kBundleIdentifier);
    if (folder == normalised(defaultRoot).string())
        return bundle;
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(folder.data()), folder.size());
    std::string id = bundle + ".d" + std::string(digest, 32);
    g_free(digest);
    return id;
}

ApplicationInstance::Answer ApplicationInstance::lookAt(const std::string& id, std::chrono::milliseconds timeout) {
    // Without an address GLib would look for a bus through the display, which can hang.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
        return Answer::nobody;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return Answer::nobody;
    }
    // Where GApplication puts its actions: the id as a path.
    std::string path = "/" + id;
    for (auto& c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    const auto milliseconds = static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT));
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.gtk.Actions", "DescribeAll",
                                                  nullptr, G_VARIANT_TYPE("(a{s(bgav)})"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, milliseconds, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return Answer::answered;
    }
    const bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return timedOut ? Answer::silent : Answer::nobody;
}

int ApplicationInstance::flags() {
    return G_APPLICATION_HANDLES_OPEN | (g_getenv("DBUS_SESSION_BUS_ADDRESS") ? 0 : G_APPLICATION_NON_UNIQUE);
}

ApplicationInstance::ApplicationInstance(GApplication* application,
                                         std::function<void(const std::string& shortcutId)> onShortcut)
    : application_(application)
    , action_(g_simple_action_new(kShortcutAction, G_VARIANT_TYPE_STRING))
    , onShortcut_(std::move(onShortcut)) {
    g_signal_connect(action_, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                         auto& instance = *static_cast<ApplicationInstance*>(data);
                         if (parameter && instance.onShortcut_)
                             instance.onShortcut_(g_variant_get_string(parameter, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
}

ApplicationInstance::~ApplicationInstance() {
    g_signal_handlers_disconnect_by_data(action_, this);
    g_action_map_remove_action(G_ACTION_MAP(application_), kShortcutAction);
    g_object_unref(action_);
}

bool ApplicationInstance::registerHandingOver(const std::optional<std::string>& shortcutId) {
    GError* error = nullptr;
    if (!g_application_register(application_, nullptr, &error)) {
        log(std::string("Could not register the application: ") + (error ? error->message : "unknown error"),
            kCategory);
        g_clear_error(&error);
        return false;
    }
    if (!g_application_get_is_remote(application_))
        return false;
    if (shortcutId)
        g_action_group_activate_action(G_ACTION_GROUP(application_), kShortcutAction,
                                       g_variant_new_string(shortcutId->c_str()));
    return true;
}

} // namespace quro
