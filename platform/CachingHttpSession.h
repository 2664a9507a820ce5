// A session that answers GET data tasks from an `HttpCache` where the answer allows it.
//
// A GET data task (one with a completion handler, no range and no conditions of its own) is
// answered from the cache while the kept answer is fresh, without a request. Otherwise it asks
// the server, with the kept answer's validators when there is one: a 304 is answered with the kept
// body (status 200, the fields the 304 renewed), and a 200 that may be kept replaces it. Any
// other answer or error reaches the caller unchanged. A successful non-GET data task forgets what
// the cache held for its URL. Every other kind of task goes to the wrapped session as it is.
//
// Tasks report as the wrapped session's do, once, on its delegate queue; the cache's files are
// read and written on a serial queue of the session's own, never on the caller's thread.
#pragma once

#include "platform/HttpCache.h"
#include "platform/HttpSession.h"

#include <functional>
#include <memory>

namespace quro::platform {

/// `now` is the clock freshness is judged by (the system clock unless a test gives its own).
std::shared_ptr<HttpSession> makeCachingHttpSession(std::shared_ptr<HttpSession> inner, std::shared_ptr<HttpCache> cache,
                                                    std::function<HttpCacheClock::time_point()> now = {});

} // namespace quro::platform
