// Any bytes as a Range header, placed in files of a few sizes: a parsed range writes back to a
// header that parses the same, and a partial answer never reaches past the end of the file.
#include "platform/ByteRange.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quro::platform::ByteRange;
using quro::platform::ResolvedRange;

// Rebuilds the header from parsed fields, leaving a side empty when its field is absent: first 5
// alone gives "bytes=5-", and only lastOrSuffixLength 500 gives "bytes=-500".
std::string headerFor(const ByteRange& range) {
    std::string text = "bytes=";
    if (range.first)
        text += std::to_string(*range.first);
    text += "-";
    if (range.lastOrSuffixLength)
        text += std::to_string(*range.lastOrSuffixLength);
    return text;
}

// Aborting makes a failed condition a crash the fuzzer keeps.
void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto range = quro::platform::parseRangeHeader(text);
    if (range) {
        // A parsed range has at least one bound, and when it has both they are in order.
        check(range->first || range->lastOrSuffixLength);
        check(!range->first || !range->lastOrSuffixLength || *range->first <= *range->lastOrSuffixLength);
        // The rebuilt header must parse to the same range.
        check(quro::platform::parseRangeHeader(headerFor(*range)) == range);
    }
    // Sizes from empty to the largest 64-bit value probe the edges and overflow.
    for (const std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10},
                                         std::uint64_t{1} << 31, ~std::uint64_t{0}}) {
        const auto resolved = quro::platform::resolveByteRange(range, fileSize);
        const auto contentRange = quro::platform::contentRangeValue(resolved, fileSize);
        switch (resolved.kind) {
        case ResolvedRange::Kind::WholeFile:
            // The whole file is answered only when no range was parsed.
            check(!range && resolved.offset == 0 && resolved.length == fileSize && contentRange.empty());
            break;
        case ResolvedRange::Kind::Partial:
            // The end is checked by subtraction, which cannot overflow even at the largest file
            // size.
            check(resolved.length >= 1 && resolved.offset < fileSize && resolved.length <= fileSize - resolved.offset);
            check(contentRange.ends_with("/" + std::to_string(fileSize)));
            break;
        case ResolvedRange::Kind::Unsatisfiable:
            check(contentRange == "bytes */" + std::to_string(fileSize));
            break;
        }
    }
    return 0;
}
