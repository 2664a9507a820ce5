// What a private HTTP cache may keep and for how long, read from the header fields alone.
//
// The rules are those of a private cache (one user's own requests): answers to authorized
// requests may be kept. Only a 200 answer to a GET is kept, and only when it can be reused at
// all: it is fresh for a while (Cache-Control max-age, else Expires against Date) or carries a
// validator (ETag, Last-Modified) to ask the server with. Nothing is guessed: an answer without
// an explicit lifetime is revalidated each time it is used.
//
// Threads: pure functions, any thread.
#pragma once

#include "platform/HttpRequest.h"
#include "platform/HttpResponse.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace quro::platform {

using HttpCacheClock = std::chrono::system_clock;

struct CacheControl {
    bool noStore = false;
    bool noCache = false;
    std::optional<std::chrono::seconds> maxAge;
};

/// Reads the directives of a Cache-Control value (names in any letter case, values bare or
/// quoted); unknown directives are ignored, a malformed max-age counts as none.
CacheControl parseCacheControl(std::string_view value);

/// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read without the locale; none when the
/// text is no such date.
std::optional<HttpCacheClock::time_point> parseHttpDate(std::string_view text);

/// Whether the answer to `request` may be kept for later requests.
bool isStorableAnswer(const HttpRequest& request, const HttpResponse& response);

/// Whether a request may be answered from the cache at all (a GET without a range or
/// conditions of its own, that does not forbid storing).
bool mayUseCache(const HttpRequest& request);

/// How long after it was received a kept answer may be used without asking the server.
std::chrono::seconds freshnessLifetime(const HttpResponse& response);

/// Whether a kept answer received at `receivedAt` may still be used at `now` as it is.
bool isFresh(const HttpResponse& response, HttpCacheClock::time_point receivedAt, HttpCacheClock::time_point now);

/// The fields that ask the server whether the kept answer is still current; empty when it
/// carries no validator.
HttpHeaders conditionalFields(const HttpResponse& response);

/// The kept answer's fields updated by a 304 answer to its revalidation: every field the 304
/// carries replaces the kept one of that name, except the body's framing.
HttpHeaders mergedAfterNotModified(const HttpHeaders& kept, const HttpHeaders& notModified);

} // namespace quro::platform
