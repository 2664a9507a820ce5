// The proxies the desktop asks for, and the rule that our own loopback origin never goes
// through one.
//
// A proxy run by this account sees every request it carries; one run by another account (or a
// company proxy) cannot reach our loopback server at all. So requests to "localhost",
// "127.0.0.1" and "::1" always go direct, while a server is still reached through the desktop's
// proxy. Each layer that makes connections applies it in its own terms: the web view through
// its proxy settings, libcurl through its no-proxy list, the player's HTTP (ffmpeg) through the
// "no_proxy" environment variable.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quro::platform {

/// The names of our own origin, never sent through a proxy.
inline constexpr std::array<std::string_view, 3> kLoopbackHostNames = {"localhost", "127.0.0.1", "::1"};

struct DesktopProxy {
    /// Scheme ("http", "https") and the proxy URI for it.
    std::vector<std::pair<std::string, std::string>> schemeProxies;
    /// For every other scheme; empty: none.
    std::string defaultProxy;
    /// Hosts, domains and address ranges that go direct, as the desktop lists them.
    std::vector<std::string> ignoreHosts;

    /// True when the desktop names no proxy.
    bool empty() const { return schemeProxies.empty() && defaultProxy.empty(); }

    using Environment = std::function<const char*(const char* name)>;

    /// From "http_proxy", "https_proxy", "all_proxy" and "no_proxy" (the lower-case name first,
    /// then the upper-case one, as curl and ffmpeg read them); "no_proxy=*" names no proxy.
    static DesktopProxy fromEnvironment(const Environment& environment);

    /// The environment's proxies; where it names none, the desktop's manual proxy settings
    /// ("org.gnome.system.proxy" in mode "manual"). Automatic configuration scripts cannot be
    /// expressed here: the web view then keeps the system's own resolver.
    static DesktopProxy current();
};

/// `noProxy` (a comma-separated "no_proxy" list) with every loopback name added that it lacks.
std::string noProxyWithLoopback(std::string_view noProxy);

/// Sets "no_proxy" and "NO_PROXY" to themselves with the loopback names added, so that the
/// libraries that read them (the player's ffmpeg) go direct to loopback. Call at start-up,
/// before any thread is started: the environment is not thread-safe.
void keepLoopbackOffProxies();

} // namespace quro::platform
