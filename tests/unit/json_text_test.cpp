// The one way bytes become a JSON string: kvpack list --json, the package's
// --list --json and the receipt status JSON all write through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/string/json_text.hpp"

namespace {

TEST(JsonText, KeepsUtf8AndEscapesEverythingElseThatCouldBreakTheDocument) {
    struct Case {
        std::string bytes;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
        {std::string("nul\0cr\r\x1b[2J", 11), "\"nul\\u0000cr\\u000d\\u001b[2J\""},
        {"del\x7f", "\"del\\u007f\""},
        // Well-formed UTF-8 as it is: two, three and four bytes.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
        // Bytes of no UTF-8 character: a stray byte, a cut character, an
        // overlong form, a surrogate.
        {"caf\xe9", "\"caf\\u00e9\""},
        {"\xe2\x82", "\"\\u00e2\\u0082\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
    };
    for (const Case &c : cases) EXPECT_EQ(kv::json_quoted(c.bytes), c.quoted) << c.quoted;
}

}  // namespace
