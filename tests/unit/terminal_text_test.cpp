#include "lib/string/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    std::string shown;
};

TEST(TerminalText, ControlCharactersAreShownAsEscapes) {
    const Case cases[] = {
        {"plain/name-1.0.txt", "plain/name-1.0.txt"},
        {"line\nbreak", "line\\nbreak"},
        {"\033[2J\033]0;title\007", "\\033[2J\\033]0;title\\a"},
        {"tab\tcr\rvt\vff\fbs\b", "tab\\tcr\\rvt\\vff\\fbs\\b"},
        {std::string("nul\0byte", 8), "nul\\000byte"},
        {"del\x7f", "del\\177"},
        {"back\\slash", "back\\\\slash"},
        {"\\033", "\\\\033"},  // never the same as an escaped ESC
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // multi-byte characters stay
        // C1 controls, U+0080 to U+009F, as UTF-8 and as lone bytes.
        {"csi\xc2\x9b" "2J", "csi\\302\\2332J"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\302\\200\\302\\237\xc2\xa0"},  // U+00A0 is no control
        {"lone\x9b" "2J", "lone\\2332J"},
        {"\x85\x80", "\\205\\200"},
        // Continuation bytes inside well-formed characters stay, even in
        // the range of the C1 controls (U+00DB is C3 9B).
        {"\xc3\x9b \xe2\x80\x9c", "\xc3\x9b \xe2\x80\x9c"},
        // Bytes of no well-formed character: overlong, surrogate, cut short.
        {"\xe0\x80\x9b", "\xe0\\200\\233"},
        {"\xed\xa0\x80", "\xed\xa0\\200"},
        {"cut\xe2\x82", "cut\xe2\\202"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(kv::escape_control_characters(c.text), c.shown) << c.shown;
}

TEST(TerminalText, LinesKeepLineFeedsTabsAndBackslashes) {
    const struct {
        std::string text;
        std::string shown;
        size_t escaped;
    } cases[] = {
        {"#!/bin/sh\nprintf 'a\\tb\\n'\n\tindented\n", "#!/bin/sh\nprintf 'a\\tb\\n'\n\tindented\n", 0},
        {"echo \033[2Jhidden\r\n", "echo \\033[2Jhidden\\r\n", 2},
        {"csi\xc2\x9b\n\x7f", "csi\\302\\233\n\\177", 2},
        {"caf\xc3\xa9\n", "caf\xc3\xa9\n", 0},
    };
    for (const auto &c : cases) {
        size_t escaped = 99;
        EXPECT_EQ(kv::escape_control_characters_in_lines(c.text, &escaped), c.shown) << c.shown;
        EXPECT_EQ(escaped, c.escaped) << c.shown;
    }
}

}  // namespace
