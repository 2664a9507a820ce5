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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalText(c.text), c.printed);
    }
}

} // namespace
} // namespace quro
