/*
 * Turns a player call's name and argument into the operation name to look up, and reads a
 * repeat-mode text with byte-wise ASCII folding that ignores the locale.
 */
#include "playback/PlayerArguments.h"

#include <algorithm>

namespace quro {
namespace {

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowercase) {
    // Lengths must match, and only the first text is folded, so the second must already be
    // lowercase: "RepeatAll" and "REPEATALL" equal "repeatall", but "repeat all" does not.
    return std::equal(text.begin(), text.end(), lowercase.begin(), lowercase.end(), [](char a, char b) {
        const char folded = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        return folded == b;
    });
}

} // namespace

bool argumentCounts(const json::Value& argument) {
    return !argument.is_null();
}

std::string executeOperationName(std::string_view name, const json::Value& argument) {
    std::string operation(name);
    if (argumentCounts(argument))
        operation += ':';
    return operation;
}

RepeatMode repeatModeFromText(std::string_view mode) {
    if (equalsIgnoringAsciiCase(mode, "repeatone"))
        return RepeatMode::RepeatOne;
    if (equalsIgnoringAsciiCase(mode, "repeatall"))
        return RepeatMode::RepeatAll;
    return RepeatMode::RepeatNone;
}

} // namespace quro
