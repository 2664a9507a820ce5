/*
 * Turns HTTP range headers into decisions for continuing a partial download. resumeValidatorOf
 * picks the If-Range validator from a first response, and setResumeFields writes Range and
 * If-Range for the next request. judgeResumeAnswer reads the reply's status and Content-Range to
 * choose a ResumeVerdict, and completeLengthOf reads the total size through the same Content-Range
 * parser. The caller keeps the offset and validator between these calls.
 */
#include "platform/RangeResume.h"

#include "platform/HttpFieldText.h"

#include <string_view>

namespace quro::platform {

namespace {

// Inclusive byte positions of the part sent; complete stays -1 when the total is "*".
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t complete = -1;
};

/// "bytes a-b/total" or "bytes a-b/*".
std::optional<ContentRange> parseContentRange(const HttpHeaders& headers) {
    const auto value = headers.value("Content-Range");
    if (!value)
        return std::nullopt;
    std::string_view text = trimmedFieldValue(*value);
    if (!text.starts_with("bytes "))
        return std::nullopt;
    // 6 is the length of the prefix "bytes ".
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    // A slash before the dash, as in "5/10-20", is not a range.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = nonNegativeDecimal(trimmedFieldValue(text.substr(0, dash)));
    const auto last = nonNegativeDecimal(trimmedFieldValue(text.substr(dash + 1, slash - dash - 1)));
    // "bytes 100-199/1000" gives first 100 and last 199; "bytes 199-100/1000" is rejected.
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{*first, *last, -1};
    const auto complete = trimmedFieldValue(text.substr(slash + 1));
    if (complete != "*") {
        const auto total = nonNegativeDecimal(complete);
        // The total must lie past the last byte: "bytes 0-99/100" passes, "bytes 0-100/100" is
        // rejected.
        if (!total || *total <= *last)
            return std::nullopt;
        range.complete = *total;
    }
    return range;
}

} // namespace

std::string resumeValidatorOf(const HttpHeaders& responseHeaders) {
    if (auto tag = responseHeaders.value("ETag")) {
        const auto text = trimmedFieldValue(*tag);
        // A weak tag may not be used in If-Range.
        if (!text.empty() && !text.starts_with("W/"))
            return std::string(text);
    }
    if (auto modified = responseHeaders.value("Last-Modified"))
        return std::string(trimmedFieldValue(*modified));
    return {};
}

void setResumeFields(HttpHeaders& headers, std::int64_t offset, const std::string& validator) {
    // With no offset or no validator the request asks for the whole body, and fields left from an
    // earlier attempt are cleared.
    if (offset <= 0 || validator.empty()) {
        headers.remove("Range");
        headers.remove("If-Range");
        return;
    }
    headers.set("Range", "bytes=" + std::to_string(offset) + "-");
    headers.set("If-Range", validator);
}

ResumeVerdict judgeResumeAnswer(int status, const HttpHeaders& responseHeaders, std::int64_t offset,
                                const std::string& validator) {
    // Some servers cut the body to the range and keep the 200: the Content-Range says which it is.
    if (status == 200 && responseHeaders.value("Content-Range"))
        status = 206;
    if (status >= 500)
        return ResumeVerdict::retryLater;
    // From zero, any success is the whole body and anything else is final, a 416 included.
    if (offset <= 0)
        return status == 200 || status == 206 ? ResumeVerdict::replace : ResumeVerdict::final;
    if (status == 200)
        return ResumeVerdict::replace;
    if (status == 416)
        return ResumeVerdict::restartFromZero;
    if (status != 206)
        return ResumeVerdict::final;
    const auto range = parseContentRange(responseHeaders);
    // With offset 500, "bytes 500-999/1000" goes on to the validator check; "bytes 0-999/1000"
    // restarts.
    if (!range || range->first != offset)
        return ResumeVerdict::restartFromZero;
    // A server that ignores If-Range would send bytes of the new representation.
    const auto offered = resumeValidatorOf(responseHeaders);
    // A 206 that carries no validator of its own is accepted.
    if (!offered.empty() && offered != validator)
        return ResumeVerdict::restartFromZero;
    return ResumeVerdict::append;
}

std::int64_t completeLengthOf(const HttpHeaders& responseHeaders) {
    const auto range = parseContentRange(responseHeaders);
    // -1 also when the header is missing or malformed.
    return range ? range->complete : -1;
}

} // namespace quro::platform
