/*
 * Checks that terminalText leaves ordinary text unchanged, including letters beyond ASCII, and
 * writes each other kind of character as a backslash escape. Those kinds are control bytes, bytes
 * that are not UTF-8, backslashes, direction marks, embeddings, isolates and separators. It also
 * checks that a text longer than a given most number of characters is cut there and ended with an
 * ellipsis.
 */
#include "TerminalText.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

TEST(TerminalText, ControlCharactersArePrintedAsEscapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    // A lone backslash is doubled, so the text "\x1b" reads differently from an escape the
    // function made.
    const Case cases[] = {
        {"plain text", "Abbey Road", "Abbey Road"},
        {"letters beyond ASCII", "Sigur R\xc3\xb3s \xe2\x99\xab", "Sigur R\xc3\xb3s \xe2\x99\xab"},
        {"a forged title, screen clear and row",
         "\x1b]0;TITLE\x07\x1b[2J\rFAKE LINE\n3/9\tfake\tFake\titem",
         "\\x1b]0;TITLE\\x07\\x1b[2J\\x0dFAKE LINE\\x0a3/9\\x09fake\\x09Fake\\x09item"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"a C1 control sequence introducer", "x\xc2\x9b" "2J", "x\\u009b2J"},
        {"bytes that are not UTF-8", "\xff\xc2", "\\xff\\xc2"},
        {"a backslash cannot forge an escape", "\\x1b", "\\\\x1b"},
        {"the replacement character stays", "Left\xef\xbf\xbdRight", "Left\xef\xbf\xbdRight"},
        {"a right-to-left override cannot reorder the line", "Song \xe2\x80\xaegpj.exe",
         "Song \\u202egpj.exe"},
        {"every direction mark, embedding and isolate",
         "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"
         "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        {"line and paragraph separators", "one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u2028two\\u2029three"},
        {"right-to-left letters and joiners stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8d",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalText(c.text), c.printed);
    }
}

TEST(TerminalText, ALongTextIsCutAfterItsMostCharactersWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t most;
        std::string printed;
    };
    // Characters are counted as shown, not as bytes. A two-byte letter, a four-character escape
    // and an invalid byte each count as one, so "abcde" with a most of 4 keeps "abcd".
    const Case cases[] = {
        {"as long as allowed", "abcd", 4, "abcd"},
        {"one more", "abcde", 4, "abcd\xe2\x80\xa6"},
        {"a character beyond ASCII counts once", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
        {"an escape counts as the one character it shows", "\x1b\x1b\x1b", 2, "\\x1b\\x1b\xe2\x80\xa6"},
        {"a byte that is no UTF-8 counts once", "\xff\xff\xff", 1, "\\xff\xe2\x80\xa6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalText(c.text, c.most), c.printed);
    }
    // Ten MiB of 'W' under the default most keeps exactly kTerminalTextCharacters of them and adds
    // the ellipsis.
    const std::string huge(10 * 1024 * 1024, 'W');
    EXPECT_EQ(terminalText(huge), std::string(kTerminalTextCharacters, 'W') + "\xe2\x80\xa6");
}

} // namespace
} // namespace quro
