/*
 * Tests how proxy settings are read from the environment and how loopback addresses are kept off
 * any proxy. The first test feeds fromEnvironment a lookup over a fixed map, so the real
 * environment is untouched. The second checks the no-proxy rewriting both as a pure function and
 * through keepLoopbackOffProxies on the process environment. The third builds real HTTP sessions
 * with http_proxy set to a dead port or a recording proxy, and checks that loopback requests
 * bypass it while a named host goes through it.
 */
#include "platform/DesktopProxy.h"

#include "platform/HttpSession.h"
#include "support/FakeQuroServer.h"
#include "support/LoopbackListener.h"
#include "support/RecordingProxy.h"
#include "support/RunHttpTask.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <map>

namespace quro::platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DesktopProxy, ReadsTheProxiesTheEnvironmentNames) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        Pairs schemeProxies;
        std::string defaultProxy;
        std::vector<std::string> ignoreHosts;
    };
    // The rules these cases pin down: the lower-case spelling wins over the upper-case one, and
    // all_proxy becomes the default rather than a per-scheme entry. no_proxy is split on commas
    // with spaces trimmed and empty items dropped, and "*" clears every proxy and leaves no
    // exceptions.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, "", {}},
        {"http alone", {{"http_proxy", "http://p:3128"}}, {{"http", "http://p:3128"}}, "", {}},
        {"upper-case names",
         {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}, {"NO_PROXY", "lan"}},
         {{"http", "http://p:1"}, {"https", "http://p:2"}},
         "",
         {"lan"}},
        {"lower case first", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, {{"http", "http://low:1"}}, "", {}},
        {"all_proxy and a list of exceptions",
         {{"all_proxy", "socks://s:1080"}, {"no_proxy", " .corp.lan, 10.0.0.0/8 ,,media"}},
         {},
         "socks://s:1080",
         {".corp.lan", "10.0.0.0/8", "media"}},
        {"no proxy for anything", {{"http_proxy", "http://p:3128"}, {"no_proxy", "*"}}, {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup returns null for an unset name, as getenv does; otherwise it returns a
        // pointer into the case's map, which outlives the call.
        const auto proxy = DesktopProxy::fromEnvironment([&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(proxy.schemeProxies, c.schemeProxies);
        EXPECT_EQ(proxy.defaultProxy, c.defaultProxy);
        EXPECT_EQ(proxy.ignoreHosts, c.ignoreHosts);
        // empty() is tied to the proxies alone, so exception hosts do not count toward it.
        EXPECT_EQ(proxy.empty(), c.schemeProxies.empty() && c.defaultProxy.empty());
    }
}

TEST(DesktopProxy, AddsTheLoopbackNamesToANoProxyList) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "localhost,127.0.0.1,::1"},
        {".corp.lan", ".corp.lan,localhost,127.0.0.1,::1"},
        {"127.0.0.1, media", "127.0.0.1,media,localhost,::1"},
        {"*", "*"},
    };
    for (const auto& [list, expected] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(noProxyWithLoopback(list), expected);
    }
    testing::ScopedEnvironment environment;
    environment.set("no_proxy", ".corp.lan");
    environment.set("NO_PROXY", std::nullopt);
    // Both spellings are rewritten: the lower-case one keeps .corp.lan and gains the loopback
    // names, and the unset upper-case one is set to the loopback names alone.
    keepLoopbackOffProxies();
    EXPECT_STREQ(std::getenv("no_proxy"), ".corp.lan,localhost,127.0.0.1,::1");
    EXPECT_STREQ(std::getenv("NO_PROXY"), "localhost,127.0.0.1,::1");
}

TEST(DesktopProxy, TheNativeSessionGoesDirectToLoopbackAndThroughTheProxyToAServer) {
    testing::FakeQuroServer server;
    server.route("GET", "/quro/System/Info/Public", testing::FakeReply(200, "ours"));
    testing::RecordingProxy recording;
    // The port comes from a listener closed at the end of the block, so nothing answers there, and
    // a loopback request sent through that proxy would fail.
    std::uint16_t deadPort = 0;
    {
        testing::LoopbackListener closed;
        deadPort = closed.port();
    }
    // The dead proxy makes any proxied request fail, and the recording proxy logs any request line
    // it receives.
    const std::vector<std::pair<const char*, std::string>> proxies = {
        {"proxy at a dead port", "http://127.0.0.1:" + std::to_string(deadPort)},
        {"recording proxy", recording.uri()},
    };
    for (const auto& [name, uri] : proxies) {
        SCOPED_TRACE(name);
        testing::ScopedEnvironment environment;
        environment.set("http_proxy", uri);
        // Both no-proxy spellings are unset, so nothing in the environment exempts loopback.
        environment.set("no_proxy", std::nullopt);
        environment.set("NO_PROXY", std::nullopt);
        // Each session is made after that proxy's variables are set.
        auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), nullptr);
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            const auto result = testing::runHttpTask(*session, server.baseUrl(host) + "/quro/System/Info/Public");
            EXPECT_FALSE(result.error) << result.error->detail;
            EXPECT_EQ(result.data, "ours");
        }
    }
    // After both rounds, the recording proxy must have received no request at all.
    EXPECT_TRUE(recording.requestLines().empty()) << recording.requestLines().front();

    testing::ScopedEnvironment environment;
    environment.set("http_proxy", recording.uri());
    auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), nullptr);
    // A host that is not loopback goes through the proxy. The body comes back from the recording
    // proxy, and its single logged line carries the absolute URL.
    const auto result = testing::runHttpTask(*session, "http://quro-server.test:8096/quro/System/Info/Public");
    EXPECT_EQ(result.data, "proxied");
    ASSERT_EQ(recording.requestLines().size(), 1u);
    EXPECT_EQ(recording.requestLines()[0], "GET http://quro-server.test:8096/quro/System/Info/Public HTTP/1.1");
}

} // namespace
} // namespace quro::platform
