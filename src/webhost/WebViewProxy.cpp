/*
 * Turns the desktop proxy description into WebKit custom proxy settings on the given data manager.
 * Loopback names and the desktop's exempt hosts bypass the proxy. An empty description leaves the
 * manager's settings untouched.
 */
#include "webhost/WebViewProxy.h"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace quro {

void useDesktopProxyExceptLoopback(WebKitWebsiteDataManager* manager, const platform::DesktopProxy& proxy) {
    if (proxy.empty())
        return;
    std::vector<std::string> direct(platform::kLoopbackHostNames.begin(), platform::kLoopbackHostNames.end());
    direct.insert(direct.end(), proxy.ignoreHosts.begin(), proxy.ignoreHosts.end());
    // A null-terminated array of pointers into direct, which must stay alive while the array is
    // used.
    std::vector<const char*> ignoreHosts;
    for (const auto& host : direct)
        ignoreHosts.push_back(host.c_str());
    ignoreHosts.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
        proxy.defaultProxy.empty() ? nullptr : proxy.defaultProxy.c_str(), ignoreHosts.data());
    for (const auto& [scheme, uri] : proxy.schemeProxies)
        webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

} // namespace quro
