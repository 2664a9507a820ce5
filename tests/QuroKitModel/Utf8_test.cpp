#include "QuroKitModel/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quro {
namespace {

// Long runs of ASCII are skipped in words: each case puts its bytes after, across and at the end
// of such a run.
TEST(Utf8, FaultsAreFoundWhereverTheyStandInALongText) {
    const std::string run = "abcdefghijklmnopq"; // more than two words
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"ASCII only", run, true},
        {"a two-byte letter across a word's end", run.substr(0, 7) + "\xC3\xBC" + run, true},
        {"a four-byte letter at the end", run + "\xF0\x9F\x8E\xB5", true},
        {"a stray continuation byte after a run", run + "\x80" + run, false},
        {"a byte that is never UTF-8 inside a word", run.substr(0, 3) + "\xFF" + run, false},
        {"an overlong form after a run", run + "\xC0\xAF", false},
        {"a surrogate after a run", run + "\xED\xA0\x80", false},
        {"a letter cut off at the end", run + "\xE2\x82", false},
        {"above U+10FFFF", run + "\xF4\x90\x80\x80", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(isValidUtf8(test.bytes), test.valid) << test.what;
}

} // namespace
} // namespace quro
