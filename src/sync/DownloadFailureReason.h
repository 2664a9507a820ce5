// Why a media download waits or ended, in words a person understands (shown by the page's
// Downloads); the technical text stays in the log.
#pragma once

#include "platform/HttpResponse.h"

#include <string>

namespace quro {

/// For a transport failure, a server error that the session retries ("HTTP 503" in the detail),
/// or a file that could not be written.
std::string downloadFailureReason(const platform::HttpError& error);

/// For an answer that brought no file (a 4xx, a 5xx, a 204, ...).
std::string downloadFailureReason(int status);

} // namespace quro
