/*
 * Checks the free functions behind HTTP caching: reading dates in the fixed GMT form, whether a
 * response may be stored for a given request, how long it stays fresh counting the Age it already
 * carries, and how a kept response is revalidated and refreshed by a 304. Each function takes
 * requests, responses and times as values, so most cases are tables.
 */
#include "platform/HttpCachePolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace quro::platform {
namespace {

using namespace std::chrono_literals;

// Builds a response with the given status and adds the header fields in the order given, so a name
// may appear twice.
HttpResponse answer(int status, std::vector<std::pair<std::string, std::string>> fields) {
    HttpResponse response;
    response.statusCode = status;
    for (auto& [name, value] : fields)
        response.headers.add(name, value);
    return response;
}

TEST(HttpCachePolicyTest, ReadsHttpDatesWithoutTheLocale) {
    const auto date = parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(date);
    // 784111777 is the Unix time of that instant, so the text is read as UTC, not as local time.
    EXPECT_EQ(HttpCacheClock::to_time_t(*date), 784111777);
    // The long-day form with a two-digit year, German day and month names, day 32, a bare number
    // and empty text must all be refused.
    for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "So, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Dez 1994 08:49:37 GMT",
                             "Sun, 32 Nov 1994 08:49:37 GMT", "0", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseHttpDate(text));
    }
}

// Each case pairs a request method and fields with a response and states storability and freshness
// lifetime separately, because the two are judged independently.
struct StoreCase {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> requestFields;
    HttpResponse response;
    bool storable;
    std::chrono::seconds lifetime;
};

TEST(HttpCachePolicyTest, KeepsOnlyReusableAnswersToPlainGets) {
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string hourLater = "Sun, 06 Nov 1994 09:49:37 GMT";
    // A lifetime can be non-zero on an answer that may not be stored (no-store, Vary *, a 404, a
    // POST, a range request, a request's own no-store). It can be zero on one that may be stored,
    // when a validator allows revalidation. An unreadable Expires gives 0s, and an Expires before
    // Date makes the answer unstorable.
    const std::vector<StoreCase> cases = {
        {"max-age", "GET", {}, answer(200, {{"Cache-Control", "public, max-age=600"}}), true, 600s},
        {"quoted and upper case", "GET", {}, answer(200, {{"cache-control", "MAX-AGE=\"60\""}}), true, 60s},
        {"expires against date", "GET", {}, answer(200, {{"Date", date}, {"Expires", hourLater}}), true, 3600s},
        {"expired", "GET", {}, answer(200, {{"Date", hourLater}, {"Expires", date}}), false, 0s},
        {"invalid expires", "GET", {}, answer(200, {{"Date", date}, {"Expires", "0"}, {"ETag", "\"a\""}}), true, 0s},
        {"validator only", "GET", {}, answer(200, {{"ETag", "\"v1\""}}), true, 0s},
        {"last-modified only", "GET", {}, answer(200, {{"Last-Modified", date}}), true, 0s},
        {"no-cache keeps to revalidate", "GET", {}, answer(200, {{"Cache-Control", "no-cache, max-age=600"}, {"ETag", "\"v\""}}), true, 0s},
        {"nothing to reuse", "GET", {}, answer(200, {{"Content-Type", "application/json"}}), false, 0s},
        {"no-store", "GET", {}, answer(200, {{"Cache-Control", "max-age=600, no-store"}}), false, 600s},
        {"vary star", "GET", {}, answer(200, {{"Cache-Control", "max-age=600"}, {"Vary", "Accept, *"}}), false, 600s},
        {"not a 200", "GET", {}, answer(404, {{"Cache-Control", "max-age=600"}}), false, 600s},
        {"a post", "POST", {}, answer(200, {{"Cache-Control", "max-age=600"}}), false, 600s},
        {"a range", "GET", {{"Range", "bytes=0-"}}, answer(200, {{"Cache-Control", "max-age=600"}}), false, 600s},
        {"own condition", "GET", {{"If-None-Match", "\"x\""}}, answer(200, {{"ETag", "\"x\""}}), false, 0s},
        {"request no-store", "GET", {{"Cache-Control", "no-store"}}, answer(200, {{"Cache-Control", "max-age=600"}}), false, 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request("http://server/quro/Items/1");
        request.method = c.method;
        for (const auto& [name, value] : c.requestFields)
            request.headers.set(name, value);
        EXPECT_EQ(isStorableAnswer(request, c.response), c.storable);
        EXPECT_EQ(freshnessLifetime(c.response), c.lifetime);
    }
}

// With max-age 100 and an Age of 30 already spent, the answer stays fresh for under 70 more
// seconds: at 69 s its age is 99, and at 70 s it reaches 100 and is stale.
TEST(HttpCachePolicyTest, FreshnessCountsTheAgeTheAnswerAlreadyHad) {
    const auto received = HttpCacheClock::from_time_t(1'000'000);
    const auto response = answer(200, {{"Cache-Control", "max-age=100"}, {"Age", "30"}});
    EXPECT_TRUE(isFresh(response, received, received + 69s));
    EXPECT_FALSE(isFresh(response, received, received + 70s));
    // A current time earlier than the receipt time must not count against freshness.
    EXPECT_TRUE(isFresh(answer(200, {{"Cache-Control", "max-age=100"}}), received, received - 5s)) << "a clock set back";
}

TEST(HttpCachePolicyTest, RevalidatesWithTheKeptValidatorsAndMergesTheRenewedFields) {
    const auto kept = answer(200, {{"ETag", "\"v1\""}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                   {"Content-Length", "5"}, {"Cache-Control", "max-age=1"}});
    // The kept answer's validators become conditional request fields: ETag goes to If-None-Match
    // and Last-Modified to If-Modified-Since.
    const auto fields = conditionalFields(kept);
    EXPECT_EQ(fields.value("If-None-Match"), "\"v1\"");
    EXPECT_EQ(fields.value("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    // An answer with no validators yields no conditional fields at all.
    EXPECT_TRUE(conditionalFields(answer(200, {})).empty());

    // The 304's Cache-Control replaces the kept one, but its Content-Length of 0 is ignored, and
    // fields the 304 lacks, such as ETag, are kept from the stored answer.
    const auto merged = mergedAfterNotModified(kept.headers, answer(304, {{"Cache-Control", "max-age=60"},
                                                                          {"Content-Length", "0"}}).headers);
    EXPECT_EQ(merged.value("Cache-Control"), "max-age=60");
    EXPECT_EQ(merged.value("Content-Length"), "5") << "the kept body's framing stays";
    EXPECT_EQ(merged.value("ETag"), "\"v1\"");
}

} // namespace
} // namespace quro::platform
