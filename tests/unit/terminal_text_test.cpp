#include "lib/string/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TerminalText, ControlCharactersAreShownAsEscapes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain/name-1.0.txt", "plain/name-1.0.txt"},
        {"line\nbreak", "line\\nbreak"},
        {"\033[2J\033]0;title\007", "\\033[2J\\033]0;title\\a"},
        {"tab\tcr\rvt\vff\fbs\b", "tab\\tcr\\rvt\\vff\\fbs\\b"},
        {std::string("nul\0byte", 8), "nul\\000byte"},
        {"del\x7f", "del\\177"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // multi-byte characters stay
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(kv::escape_control_characters(c.text), c.shown) << c.shown;
}

}  // namespace
