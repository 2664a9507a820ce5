/*
 * Reads proxy settings from the environment, or, when it names no proxy, from GNOME's manual proxy
 * schemas through GSettings, and rewrites the no_proxy variables so loopback names always go
 * direct. fromEnvironment takes a lookup function, so tests can pass their own variables;
 * current() passes g_getenv. Every GLib string, string list and settings object taken here is
 * freed before returning.
 */
#include "platform/DesktopProxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <tuple>

namespace quro::platform {

namespace {

// An empty value counts as unset: an empty http_proxy falls through to HTTP_PROXY.
const char* firstSet(const DesktopProxy::Environment& environment, const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* value = environment(name); value && *value)
            return value;
    return nullptr;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Entries are trimmed of spaces and tabs and empty ones dropped: " a, ,b " gives a and b.
std::vector<std::string> listEntries(std::string_view list) {
    std::vector<std::string> entries;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto entry = trimmed(list.substr(0, comma));
        if (!entry.empty())
            entries.emplace_back(entry);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return entries;
}

/// "host:port" as a proxy URI of `scheme`; empty without a host or port.
std::string proxyUri(const char* scheme, GSettings* settings) {
    gchar* host = g_settings_get_string(settings, "host");
    const int port = g_settings_get_int(settings, "port");
    std::string uri;
    if (host && *host && port > 0)
        uri = std::string(scheme) + "://" + host + ":" + std::to_string(port);
    g_free(host);
    return uri;
}

GSettings* childSettings(GSettingsSchemaSource* source, const char* id) {
    // Null when the schema is not installed, so desktops without it yield an empty proxy.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema)
        return nullptr;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

DesktopProxy fromDesktopSettings() {
    DesktopProxy proxy;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettings* settings = source ? childSettings(source, "org.gnome.system.proxy") : nullptr;
    if (!settings)
        return proxy;
    gchar* mode = g_settings_get_string(settings, "mode");
    if (g_strcmp0(mode, "manual") == 0) {
        for (const auto& [scheme, id, uriScheme] : {std::tuple{"http", "org.gnome.system.proxy.http", "http"},
                                                    std::tuple{"https", "org.gnome.system.proxy.https", "http"}})
            if (GSettings* child = childSettings(source, id)) {
                if (auto uri = proxyUri(uriScheme, child); !uri.empty())
                    proxy.schemeProxies.emplace_back(scheme, std::move(uri));
                g_object_unref(child);
            }
        if (GSettings* socks = childSettings(source, "org.gnome.system.proxy.socks")) {
            // The SOCKS proxy serves every other scheme; it stays empty without host and port.
            proxy.defaultProxy = proxyUri("socks", socks);
            g_object_unref(socks);
        }
        gchar** ignored = g_settings_get_strv(settings, "ignore-hosts");
        for (gchar** host = ignored; host && *host; ++host)
            proxy.ignoreHosts.emplace_back(*host);
        g_strfreev(ignored);
    }
    g_free(mode);
    g_object_unref(settings);
    return proxy;
}

} // namespace

DesktopProxy DesktopProxy::fromEnvironment(const Environment& environment) {
    DesktopProxy proxy;
    const char* noProxy = firstSet(environment, "no_proxy", "NO_PROXY");
    // A no_proxy of "*" returns before any proxy variable is read.
    if (noProxy && trimmed(noProxy) == "*")
        return proxy;
    if (const char* http = firstSet(environment, "http_proxy", "HTTP_PROXY"))
        proxy.schemeProxies.emplace_back("http", http);
    if (const char* https = firstSet(environment, "https_proxy", "HTTPS_PROXY"))
        proxy.schemeProxies.emplace_back("https", https);
    if (const char* all = firstSet(environment, "all_proxy", "ALL_PROXY"))
        proxy.defaultProxy = all;
    if (noProxy)
        proxy.ignoreHosts = listEntries(noProxy);
    return proxy;
}

DesktopProxy DesktopProxy::current() {
    auto proxy = fromEnvironment([](const char* name) { return g_getenv(name); });
    // The environment wins when it names any proxy; a no_proxy list alone leaves empty() true.
    return proxy.empty() ? fromDesktopSettings() : proxy;
}

std::string noProxyWithLoopback(std::string_view noProxy) {
    auto entries = listEntries(noProxy);
    // A "*" entry already covers every host: "a,*" gives "*".
    if (std::find(entries.begin(), entries.end(), "*") != entries.end())
        return "*";
    for (const auto name : kLoopbackHostNames)
        if (std::find(entries.begin(), entries.end(), name) == entries.end())
            entries.emplace_back(name);
    std::string list;
    for (const auto& entry : entries)
        list += (list.empty() ? "" : ",") + entry;
    return list;
}

void keepLoopbackOffProxies() {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* current = g_getenv(name);
        g_setenv(name, noProxyWithLoopback(current ? current : "").c_str(), TRUE);
    }
}

} // namespace quro::platform
