/*
 * A GObject type that implements GAppInfo with only launch_uris and supports_uris. It launches a
 * stored command line through g_spawn_async. The type is registered once on first use, and each
 * instance owns a copy of its command line, which finalize frees.
 */
#include "support/ForeignAppInfo.h"

#include <vector>

namespace {

struct ForeignAppInfo {
    GObject parent;
    gchar* commandLine;
};

struct ForeignAppInfoClass {
    GObjectClass parent;
};

GType foreignAppInfoType();

ForeignAppInfo* asForeign(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, foreignAppInfoType(), ForeignAppInfo);
}

gboolean launchUris(GAppInfo* application, GList* uris, GAppLaunchContext*, GError** error) {
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(asForeign(application)->commandLine, nullptr, &parsed, error))
        return FALSE;
    std::vector<gchar*> argv(parsed, parsed + g_strv_length(parsed));
    std::vector<gchar*> paths;
    // URIs with no local file name are skipped, not passed on.
    for (GList* uri = uris; uri; uri = uri->next)
        if (gchar* path = g_filename_from_uri(static_cast<const char*>(uri->data), nullptr, nullptr))
            paths.push_back(path);
    argv.insert(argv.end(), paths.begin(), paths.end());
    // g_spawn_async requires a null-terminated argument vector.
    argv.push_back(nullptr);
    const gboolean spawned = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                           nullptr, error);
    for (gchar* path : paths)
        g_free(path);
    g_strfreev(parsed);
    return spawned;
}

gboolean supportsUris(GAppInfo*) { return TRUE; }

void initAppInfo(gpointer table, gpointer) {
    auto* iface = static_cast<GAppInfoIface*>(table);
    iface->launch_uris = launchUris;
    iface->supports_uris = supportsUris;
}

void finalize(GObject* object) {
    g_free(asForeign(object)->commandLine);
    // Chains to the parent class's finalize after freeing the command line.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void initClass(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = finalize; }

GType foreignAppInfoType() {
    // A function-local static runs the registration once, and C++ makes that first initialisation
    // thread-safe.
    static const GType type = [] {
        const GTypeInfo info{sizeof(ForeignAppInfoClass), nullptr, nullptr, initClass, nullptr, nullptr,
                             sizeof(ForeignAppInfo), 0, nullptr, nullptr};
        const GType made = g_type_register_static(G_TYPE_OBJECT, "QuroTestForeignAppInfo", &info, GTypeFlags(0));
        const GInterfaceInfo appInfo{initAppInfo, nullptr, nullptr};
        g_type_add_interface_static(made, G_TYPE_APP_INFO, &appInfo);
        return made;
    }();
    return type;
}

} // namespace

namespace quro::testing {

// The command line is duplicated with g_strdup, so finalize can g_free it.
GAppInfo* makeForeignAppInfo(const std::string& commandLine) {
    auto* application = asForeign(g_object_new(foreignAppInfoType(), nullptr));
    application->commandLine = g_strdup(commandLine.c_str());
    return G_APP_INFO(application);
}

} // namespace quro::testing
