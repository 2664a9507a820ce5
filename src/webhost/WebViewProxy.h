// The web view's proxy: the desktop's, except for our own loopback origin.
#pragma once

#include "platform/DesktopProxy.h"

typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace quro {

/// Sends the web view's requests through the proxies `proxy` names, with the loopback names (and
/// the hosts the desktop exempts) going direct. Where the desktop names no proxy, the web view
/// keeps the system's own resolver.
void useDesktopProxyExceptLoopback(WebKitWebsiteDataManager* manager, const platform::DesktopProxy& proxy);

} // namespace quro
