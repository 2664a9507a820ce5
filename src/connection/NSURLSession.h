// The one URL session shared by every request of the API client and the artwork fetches.
#pragma once

#include "platform/HttpSession.h"

#include <memory>

namespace quro {

struct NSURLSession {
    /// Made on first use from the default configuration, with a new `DefaultURLSessionDelegate`
    /// and its own serial delegate queue, on which every completion runs; lives for the process.
    /// Its GET answers go through the shared URL cache below DATA/Library/Caches/nsurlcache
    /// (8 MiB in memory, 512 MiB on disk), as far as the server's cache fields allow.
    static std::shared_ptr<platform::HttpSession> defaultSession();

    /// Empties the shared URL cache, in memory and on disk (on a memory warning).
    static void removeAllCachedResponses();
};

} // namespace quro
