/*
 * Checks the rules for continuing an interrupted HTTP download. It covers which response field can
 * validate a continuation and which request fields a continuation sets. It covers what becomes of
 * the partial file, given the status, the offset already held and the validator sent. It also
 * covers how the total length is read from Content-Range. headers builds an HttpHeaders from name
 * and value pairs.
 */
#include "platform/RangeResume.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

HttpHeaders headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
    HttpHeaders result;
    for (const auto& [name, value] : fields)
        result.add(name, value);
    return result;
}

TEST(RangeResume, OnlyAStrongTagOrADateCanValidateAContinuation) {
    struct Case {
        const char* name;
        HttpHeaders response;
        std::string validator;
    };
    // A weak tag, marked by W/, cannot validate a byte range, so the Last-Modified date is used
    // instead. With neither usable the validator is empty.
    const std::vector<Case> cases = {
        {"strong tag", headers({{"ETag", "\"abc\""}, {"Last-Modified", "Sun, 13 Dec 2026 10:00:00 GMT"}}), "\"abc\""},
        {"weak tag falls back to the date", headers({{"ETag", "W/\"abc\""}, {"Last-Modified", "Sun, 13 Dec 2026 10:00:00 GMT"}}),
         "Sun, 13 Dec 2026 10:00:00 GMT"},
        {"weak tag alone", headers({{"ETag", "W/\"abc\""}}), ""},
        {"neither", headers({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resumeValidatorOf(c.response), c.validator);
    }
}

TEST(RangeResume, AContinuationAsksFromItsOffsetOnlyWithAValidator) {
    HttpHeaders fields;
    setResumeFields(fields, 1024, "\"abc\"");
    EXPECT_EQ(fields.value("Range"), "bytes=1024-");
    EXPECT_EQ(fields.value("If-Range"), "\"abc\"");
    // The same fields object already holds both fields from the call above, so an empty validator
    // must remove them, not just leave them unset.
    setResumeFields(fields, 1024, "");
    EXPECT_FALSE(fields.value("Range"));
    EXPECT_FALSE(fields.value("If-Range"));
}

TEST(RangeResume, TheAnswerDecidesWhatBecomesOfThePartialFile) {
    struct Case {
        const char* name;
        int status;
        HttpHeaders response;
        std::int64_t offset;
        ResumeVerdict verdict;
    };
    const std::string tag = "\"abc\"";
    // "206 from elsewhere" starts at byte 0 though 100 bytes are held, and "206 of a changed file"
    // carries a tag other than the one sent, so both restart from zero. A 200 whose Content-Range
    // begins at the offset still appends. 5xx answers are retried later, while 404 and 304 are
    // final.
    const std::vector<Case> cases = {
        {"206 from the offset", 206, headers({{"ETag", "\"abc\""}, {"Content-Range", "bytes 100-199/200"}}), 100, ResumeVerdict::append},
        {"206 without a tag", 206, headers({{"Content-Range", "bytes 100-199/200"}}), 100, ResumeVerdict::append},
        {"206 from elsewhere", 206, headers({{"Content-Range", "bytes 0-199/200"}}), 100, ResumeVerdict::restartFromZero},
        {"206 of a changed file", 206, headers({{"ETag", "\"new\""}, {"Content-Range", "bytes 100-199/200"}}), 100,
         ResumeVerdict::restartFromZero},
        {"206 without Content-Range", 206, headers({}), 100, ResumeVerdict::restartFromZero},
        {"200 instead of 206", 200, headers({{"ETag", "\"new\""}}), 100, ResumeVerdict::replace},
        {"200 cut to the range asked for", 200, headers({{"ETag", "\"abc\""}, {"Content-Range", "bytes 100-199/200"}}), 100,
         ResumeVerdict::append},
        {"200 cut to another range", 200, headers({{"Content-Range", "bytes 50-199/200"}}), 100, ResumeVerdict::restartFromZero},
        {"416", 416, headers({{"Content-Range", "bytes */50"}}), 100, ResumeVerdict::restartFromZero},
        {"503 while continuing", 503, headers({}), 100, ResumeVerdict::retryLater},
        {"500 at the start", 500, headers({}), 0, ResumeVerdict::retryLater},
        {"404 while continuing", 404, headers({}), 100, ResumeVerdict::final},
        {"200 at the start", 200, headers({}), 0, ResumeVerdict::replace},
        {"304 at the start", 304, headers({}), 0, ResumeVerdict::final},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeResumeAnswer(c.status, c.response, c.offset, tag), c.verdict);
    }
    // "bytes 100-199/200" gives 200. An unknown total (*) and a range ending past its total (299
    // of 200) both give -1.
    EXPECT_EQ(completeLengthOf(headers({{"Content-Range", "bytes 100-199/200"}})), 200);
    EXPECT_EQ(completeLengthOf(headers({{"Content-Range", "bytes 100-199/*"}})), -1);
    EXPECT_EQ(completeLengthOf(headers({{"Content-Range", "bytes 100-299/200"}})), -1);
}

} // namespace
} // namespace quro::platform
