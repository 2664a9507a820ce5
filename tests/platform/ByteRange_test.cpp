/*
 * Table tests for parseRangeHeader, which reads a Range header value into a ByteRange of an
 * optional first and last byte offset, and for resolveByteRange and contentRangeValue, which place
 * that range in a file of a given size and write the matching Content-Range value. The cases cover
 * open-ended and suffix ranges, 64-bit limits, empty files, and malformed shapes that give no
 * range.
 */
#include "platform/ByteRange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::platform {
namespace {

TEST(ByteRange, ParsesOneRangeAndIgnoresEverythingElse) {
    // The unit is matched without regard to case and spaces around the value are allowed;
    // 18446744073709551615, the largest 64-bit value, parses while one more does not; a list of
    // ranges, a sign, a hex prefix, a space inside the range or a trailing NUL gives no range.
    const std::vector<std::pair<std::string, std::optional<ByteRange>>> cases = {
        {"bytes=0-2", ByteRange{0, 2}},
        {"bytes=5-", ByteRange{5, std::nullopt}},
        {"bytes=-4", ByteRange{std::nullopt, 4}},
        {"bytes=-0", ByteRange{std::nullopt, 0}},
        {"Bytes=3-3", ByteRange{3, 3}},
        {" bytes= 1-2 ", ByteRange{1, 2}},
        {"bytes=18446744073709551615-", ByteRange{18446744073709551615ull, std::nullopt}},
        {"", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=abc", std::nullopt},
        {"bytes=3-1", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes=0x1-2", std::nullopt},
        {"bytes=1 -2", std::nullopt},
        {"bytes=18446744073709551616-", std::nullopt},
        {"bytes=-18446744073709551616", std::nullopt},
        {"bytes=0-1,4-5", std::nullopt},
        {"bytes=0-1,", std::nullopt},
        {"items=0-2", std::nullopt},
        {"bytes 0-2", std::nullopt},
        {std::string("bytes=0-2\0", 10), std::nullopt},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(parseRangeHeader(header), expected) << header;
}

TEST(ByteRange, PlacesARangeInAFile) {
    using Kind = ResolvedRange::Kind;
    struct Case {
        std::optional<ByteRange> range;
        std::uint64_t size;
        ResolvedRange expected;
        std::string contentRange;
    };
    // Each expected value is a kind, a start and a length. A suffix of 4 in 10 bytes gives start
    // 10-4=6 and length 4, "bytes 6-9/10"; a suffix of 40 is cut to the whole file; a last offset
    // past the end is cut to the file, so 7 to the largest value gives length 3. A start at or
    // past the size, a suffix of 0, or any range in an empty file is unsatisfiable.
    const std::vector<Case> cases = {
        {std::nullopt, 10, {Kind::WholeFile, 0, 10}, ""},
        {ByteRange{0, 2}, 10, {Kind::Partial, 0, 3}, "bytes 0-2/10"},
        {ByteRange{5, std::nullopt}, 10, {Kind::Partial, 5, 5}, "bytes 5-9/10"},
        {ByteRange{std::nullopt, 4}, 10, {Kind::Partial, 6, 4}, "bytes 6-9/10"},
        {ByteRange{std::nullopt, 40}, 10, {Kind::Partial, 0, 10}, "bytes 0-9/10"},
        {ByteRange{9, 9}, 10, {Kind::Partial, 9, 1}, "bytes 9-9/10"},
        {ByteRange{7, 18446744073709551615ull}, 10, {Kind::Partial, 7, 3}, "bytes 7-9/10"},
        {ByteRange{10, std::nullopt}, 10, {Kind::Unsatisfiable, 0, 0}, "bytes */10"},
        {ByteRange{10, 20}, 10, {Kind::Unsatisfiable, 0, 0}, "bytes */10"},
        {ByteRange{std::nullopt, 0}, 10, {Kind::Unsatisfiable, 0, 0}, "bytes */10"},
        {ByteRange{0, 0}, 0, {Kind::Unsatisfiable, 0, 0}, "bytes */0"},
        {ByteRange{std::nullopt, 5}, 0, {Kind::Unsatisfiable, 0, 0}, "bytes */0"},
        {std::nullopt, 0, {Kind::WholeFile, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        const auto resolved = resolveByteRange(c.range, c.size);
        // The expected Content-Range value labels a failure, which tells the cases apart.
        EXPECT_EQ(resolved, c.expected) << c.contentRange;
        // A whole-file answer has no Content-Range value, so it writes an empty string.
        EXPECT_EQ(contentRangeValue(resolved, c.size), c.contentRange);
    }
}

} // namespace
} // namespace quro::platform
