// The one URL session shared by every request of the API client and the artwork fetches.
#pragma once

#include "platform/HttpSession.h"

#include <memory>

namespace quro {

struct NSURLSession {
    /// Made on first use from the default configuration, with a new `DefaultURLSessionDelegate`
    /// and its own serial delegate queue, on which every completion runs; lives for the process.
    static std::shared_ptr<platform::HttpSession> defaultSession();
};

} // namespace quro
