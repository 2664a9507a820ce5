// The Range request header of a single byte range, and what it means for a file of a given size.
//
// Only the "bytes" unit is understood. Three forms name one range:
//     bytes=0-2     the first three bytes
//     bytes=5-      from byte 5 to the end
//     bytes=-4      the last four bytes
// `parseRangeHeader` answers none when the header is absent, malformed, uses another unit, or
// names more than one range: the server then ignores the header and answers the whole file with
// 200, which HTTP allows for any Range header it does not want to honour. Serving only the first of
// several ranges was the other choice; a whole answer cannot be mistaken for the ranges asked for,
// and the web view's media loader asks for one range at a time.
//
// `resolveByteRange` then places the range in a file: a range that starts at or after the end
// (or a suffix of zero bytes, or any range of an empty file) is unsatisfiable, to be answered with
// 416 and "Content-Range: bytes */size"; a last position beyond the end is cut to the last byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

/// One byte range as the client wrote it, before the file size is known.
struct ByteRange {
    /// The first position; none for a suffix range ("bytes=-4").
    std::optional<std::uint64_t> first;
    /// The last position (inclusive) for "bytes=0-2", the suffix length for "bytes=-4", none for
    /// "bytes=5-".
    std::optional<std::uint64_t> lastOrSuffixLength;

    bool operator==(const ByteRange&) const = default;
};

/// None when the header should be ignored (see above). `header` is the field value only.
std::optional<ByteRange> parseRangeHeader(std::string_view header);

/// Where a request's range lies in a file of `fileSize` bytes.
struct ResolvedRange {
    enum class Kind {
        WholeFile,     ///< no usable range: 200 with the whole file
        Partial,       ///< 206 with `length` bytes from `offset`
        Unsatisfiable, ///< 416
    };
    Kind kind = Kind::WholeFile;
    std::uint64_t offset = 0;
    std::uint64_t length = 0; ///< the whole size for WholeFile, 0 for Unsatisfiable

    bool operator==(const ResolvedRange&) const = default;
};

/// `range` none means the whole file.
ResolvedRange resolveByteRange(const std::optional<ByteRange>& range, std::uint64_t fileSize);

/// "bytes 0-2/10" for a partial answer, "bytes */10" for an unsatisfiable one, empty for a whole file.
std::string contentRangeValue(const ResolvedRange& resolved, std::uint64_t fileSize);

} // namespace quro::platform
