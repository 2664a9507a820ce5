/*
 * Parses the value of a single-range Range header, places the range in a file of known size, and
 * formats the matching Content-Range value. The functions are used in that order: parse, resolve
 * with the file size, then format with the same size.
 */
#include "platform/ByteRange.h"

#include <limits>

namespace quro::platform {

namespace {

// Only space and tab count as whitespace around the header and its range spec.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Compares the first six characters with "bytes=" after folding ASCII capitals to lower case, so
// "Bytes=" and "BYTES=" also match.
bool startsWithBytesUnit(std::string_view text) {
    static constexpr std::string_view unit = "bytes=";
    if (text.size() < unit.size())
        return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != unit[i])
            return false;
    }
    return true;
}

// Digits only, no sign, no overflow: anything else makes the header malformed.
std::optional<std::uint64_t> position(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit when value * 10 + digit would pass the maximum. Dividing first keeps the
        // check itself from overflowing.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<ByteRange> parseRangeHeader(std::string_view header) {
    header = trimmed(header);
    if (!startsWithBytesUnit(header))
        return std::nullopt;
    // Six is the length of "bytes=", which is known to be present here.
    const auto spec = trimmed(header.substr(6));
    if (spec.find(',') != std::string_view::npos)
        return std::nullopt;
    // The first dash splits the spec, so "5-3-" leaves "3-" after it, and that then fails as
    // digits.
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto before = spec.substr(0, dash);
    const auto after = spec.substr(dash + 1);
    if (before.empty()) {
        const auto suffixLength = position(after);
        if (!suffixLength)
            return std::nullopt;
        return ByteRange{std::nullopt, suffixLength};
    }
    const auto first = position(before);
    if (!first)
        return std::nullopt;
    if (after.empty())
        return ByteRange{first, std::nullopt};
    const auto last = position(after);
    // A reversed range such as "bytes=5-3" is malformed and ignored.
    if (!last || *last < *first)
        return std::nullopt;
    return ByteRange{first, last};
}

ResolvedRange resolveByteRange(const std::optional<ByteRange>& range, std::uint64_t fileSize) {
    using Kind = ResolvedRange::Kind;
    if (!range)
        return {Kind::WholeFile, 0, fileSize};
    if (!range->first) {
        const auto suffixLength = range->lastOrSuffixLength.value_or(0);
        if (suffixLength == 0 || fileSize == 0)
            return {Kind::Unsatisfiable, 0, 0};
        // For example, "bytes=-4" of a 10-byte file gives offset 6 and length 4, and "bytes=-20"
        // is cut to the whole file: offset 0, length 10.
        const auto length = suffixLength < fileSize ? suffixLength : fileSize;
        return {Kind::Partial, fileSize - length, length};
    }
    const auto first = *range->first;
    if (first >= fileSize)
        return {Kind::Unsatisfiable, 0, 0};
    // fileSize is at least 1 here because first >= fileSize returned above, so fileSize - 1 cannot
    // wrap. "bytes=5-99" of 10 bytes is cut to offset 5, length 5.
    auto last = range->lastOrSuffixLength.value_or(fileSize - 1);
    if (last >= fileSize)
        last = fileSize - 1;
    return {Kind::Partial, first, last - first + 1};
}

std::string contentRangeValue(const ResolvedRange& resolved, std::uint64_t fileSize) {
    switch (resolved.kind) {
    case ResolvedRange::Kind::Partial:
        // The end shown is inclusive: offset 6 and length 4 give "bytes 6-9/10".
        return "bytes " + std::to_string(resolved.offset) + "-" +
               std::to_string(resolved.offset + resolved.length - 1) + "/" + std::to_string(fileSize);
    case ResolvedRange::Kind::Unsatisfiable:
        return "bytes */" + std::to_string(fileSize);
    case ResolvedRange::Kind::WholeFile:
        break;
    }
    return {};
}

} // namespace quro::platform
