#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "lib/wild/wild.hpp"
#include "lib/wild/wild_compat.hpp"
#include "support/wild_match_reference.hpp"

using namespace kv;

namespace {

struct MatchCase {
    const char *pattern;
    const char *name;
    int flags;
    int expected;
};

void expect_cases(const MatchCase *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const MatchCase &c = cases[i];
        EXPECT_EQ(wild_match(c.name, c.pattern, c.flags), c.expected)
            << "pattern '" << c.pattern << "' name '" << c.name << "' flags " << c.flags;
    }
}

}  // namespace

TEST(WildMatch, StarsAndQuestionMarks) {
    const MatchCase cases[] = {
        {"*", "", 0, 1},           {"**", "", 0, 0},         {"a*", "a", 0, 1},
        {"a**", "a", 0, 0},        {"a**", "ab", 0, 1},      {"*.c", "a.c", 0, 1},
        {"*.c", "a.h", 0, 0},      {"*.*", "a.b", 0, 1},     {"*.*", "ab", 0, 0},
        {"a*b", "ab", 0, 1},       {"a*b", "axxb", 0, 1},    {"a*b", "axxbx", 0, 0},
        {"?", "", 0, 0},           {"?", "x", 0, 1},         {"??", "x", 0, 0},
        {"a*?", "a", 0, 0},  // a star followed by more pattern needs a byte left
        {"a*?", "ab", 0, 1},       {"*x*", "x", 0, 1},       {"abc", "abd", 0, 0},
        {"abc", "ab", 0, 0},       {"ab", "abc", 0, 0},      {"$x]},-^\\", "$x]},-^\\", 0, 1},
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatch, HiddenNamesNeedWildHiddenForALeadingStar) {
    const MatchCase cases[] = {
        {"*", ".profile", 0, 0},
        {"*.c", ".c", 0, 0},
        {"*", ".profile", WILD_HIDDEN, 1},
        {"*.c", ".c", WILD_HIDDEN, 1},
        {"?profile", ".profile", 0, 1},
        {".*", ".profile", 0, 1},
        // WILD_HIDDEN is dropped for the rest after a star: a second leading
        // star never takes a ".".
        {"**", ".", WILD_HIDDEN, 0},
        {"**", ".x", WILD_HIDDEN, 1},
        {"a**", "a.", 0, 0},
        {"a**", "a.b", 0, 1},
        // An alternative is a slice of its own and gets the caller's flags.
        {"{*}", ".x", 0, 0},
        {"{*}", ".x", WILD_HIDDEN, 1},
        {"a*{*}", "a.", WILD_HIDDEN, 0},
        {"a*", "a.", 0, 1},
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatch, BracketSets) {
    const MatchCase cases[] = {
        {"[a-c]x", "bx", 0, 1},
        {"[a-c]x", "dx", 0, 0},
        {"[^a-c]x", "dx", 0, 1},
        {"[^a-c]x", "bx", 0, 0},
        {"[^a-c]", "", 0, 0},
        {"[]", "", 0, 0},
        {"[]", "]", 0, 0},
        {"[^]", "q", 0, 1},
        {"[^]", "", 0, 0},
        {"[abc]", "c", 0, 1},
        {"[abc]", "d", 0, 0},
        {"[a-cx-z]", "y", 0, 1},
        {"[*?]", "?", 0, 1},
        {"[*]", "x", 0, 0},
        {"[", "[", 0, 0},      // "[" as the last byte never matches
        {"[ab", "b", 0, 1},    // unterminated: the slice ends the set
        {"[ab", "bc", 0, 0},
        // Members compare as signed bytes: 0x80..0xff lie below ASCII.
        {"[\x80-a]", "\xe9", 0, 1},
        {"[\x80-a]", "Z", 0, 1},
        {"[a-\xe9]", "b", 0, 0},
        {"[\xe0-\xef]", "\xe9", 0, 1},
        {"[\xe0-\xef]", "a", 0, 0},
        {"[^\x80-\xff]", "\xe9", 0, 0},
        // No case folding in sets.
        {"[A-Z]", "a", WILD_NOCASE, 0},
        {"[a-z]", "Q", WILD_NOCASE, 0},
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatch, BraceAlternativesMustConsumeTheRest) {
    const MatchCase cases[] = {
        {"*.{c,h}", "x.c", 0, 1}, {"*.{c,h}", "x.h", 0, 1}, {"*.{c,h}", "x.o", 0, 0},
        {"{a,b}", "a", 0, 1},     {"{a,b}", "b", 0, 1},     {"{a,b}c", "ac", 0, 0},
        {"{a,b}c", "c", 0, 0},    {"{a,b}*", "a", 0, 1},    {"{a,b}*", "b", 0, 1},
        {"{a,b}*", "ax", 0, 0},   {"{}", "", 0, 0},         {"{}", "x", 0, 0},
        {"{a,}", "a", 0, 1},      {"{a,}", "", 0, 0},       {"{,a}", "", 0, 1},
        {"{,a}", "a", 0, 1},      {"{a,,b}", "", 0, 1},     {"{", "", 0, 0},
        {"{a{b,c},d}", "ac", 0, 1}, {"{a{b,c},d}", "d", 0, 1}, {"{a{b,c},d}", "ad", 0, 0},
        {"{a,b", "b", 0, 1},  // unclosed: the last alternative ends with the slice
        {"x{a*,b?}", "xaq", 0, 1}, {"x{a*,b?}", "xbq", 0, 1}, {"x{a*,b?}", "xbqq", 0, 0},
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatch, CaseFoldingAppliesToLiteralsOnlyWithWildNocase) {
    const MatchCase cases[] = {
        {"README", "readme", WILD_NOCASE, 1}, {"README", "ReadMe", WILD_NOCASE, 1},
        {"readme", "README", WILD_NOCASE, 1}, {"README", "readme", 0, 0},
        {"*.C", "x.c", WILD_NOCASE, 1},       {"\xc9", "\xe9", WILD_NOCASE, 0},
        {"@", "`", WILD_NOCASE, 0},  // "@" + 32 is "`": only A to Z fold
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatch, SemicolonSeparatesPatterns) {
    const MatchCase cases[] = {
        {"*.c;*.h", "x.h", 0, 1}, {"*.c;*.h", "x.c", 0, 1}, {"*.c;*.h", "x.o", 0, 0},
        {"", "", 0, 0},           {"", "x", 0, 0},          {";", "", 0, 1},
        {";", "x", 0, 0},         {"a;", "a", 0, 1},        {"a;", "", 0, 0},
        {";a", "", 0, 1},         {"a;;b", "", 0, 1},       {"{a;b}", "b}", 0, 1},
    };
    expect_cases(cases, std::size(cases));
}

TEST(WildMatchLen, ReturnsTheNameLengthOrMinusOneAndHonoursTheSlice) {
    EXPECT_EQ(wild_match_len("abc", "a*", 2, 0), 3);
    EXPECT_EQ(wild_match_len("abc", "a*xyz", 2, 0), 3);  // only the slice counts
    EXPECT_EQ(wild_match_len("abc", "abd", 2, 0), -1);
    EXPECT_EQ(wild_match_len("", "xyz", 0, 0), 0);
    EXPECT_EQ(wild_match_len("a", "xyz", 0, 0), -1);
}

TEST(WildMatch, ManyStarsAnswerWithoutExponentialSearch) {
    const std::string name(255, 'a');
    std::string failing;
    for (int i = 0; i < 30; ++i) failing += "*a";
    const std::string matching = failing;
    failing += "b";
    EXPECT_EQ(wild_match(name.c_str(), failing.c_str(), 0), 0);
    EXPECT_EQ(wild_match(name.c_str(), matching.c_str(), 0), 1);
    std::string with_sets;
    for (int i = 0; i < 40; ++i) with_sets += "*[a-c]?";
    EXPECT_EQ(wild_match(name.c_str(), (with_sets + "x").c_str(), 0), 0);
    EXPECT_EQ(wild_match(name.c_str(), (with_sets + "*{b,c}").c_str(), 0), 0);
}

TEST(WildMatch, BraceGroupsNestedBehindStarsAnswerWithoutExponentialSearch) {
    // Every retry of a star used to re-run the groups behind it, a factor of
    // the name length per nesting level: depth 8 would never finish.
    const std::string name(255, 'a');
    std::string failing = "x";
    std::string matching = "a";
    for (int depth = 0; depth < 8; ++depth) {
        failing = "*{*{" + failing + "},b}";
        matching = "*{*{" + matching + "},b}";
    }
    EXPECT_EQ(wild_match(name.c_str(), failing.c_str(), 0), 0);
    EXPECT_EQ(wild_match(name.c_str(), matching.c_str(), 0), 1);
    EXPECT_EQ(wild_match(name.c_str(), ("*{*{*{*{*{x}}}}};" + matching).c_str(), 0), 1);
    // WILD_HIDDEN only reaches the pattern's first star: the remembered group
    // outcomes must keep the two cases apart.
    EXPECT_EQ(wild_match(".profile", "*{*{e,x}}", WILD_HIDDEN), 1);
    EXPECT_EQ(wild_match(".profile", "*{*{e,x}}", 0), 0);
    EXPECT_EQ(wild_match(".profile", "{*e,x}", WILD_HIDDEN), 1);
    EXPECT_EQ(wild_match(".profile", "{*e,x}", 0), 0);
}

TEST(WildCaseConversion, CountsUpAndDown) {
    const int before = wild_case_conversion;
    wild_set_case_conversion(1);
    wild_set_case_conversion(7);
    EXPECT_EQ(wild_case_conversion, before + 2);
    wild_set_case_conversion(0);
    EXPECT_EQ(wild_case_conversion, before + 1);
    wild_set_case_conversion(0);
}

// ---- Cross-check against the plain recursive definition --------------------
//
// The matcher avoids the exponential search over star positions; the direct
// recursive form of the matching rules is the oracle on short random input.
TEST(WildMatchLen, AgreesWithTheRecursiveDefinitionOnRandomInput) {
    std::mt19937 random(12345);
    const char pattern_bytes[] = {'a', 'b', 'A', '.', '*', '*', '?', '[', ']', '^', '-', '{', '}', ',', '\xe9'};
    const char name_bytes[] = {'a', 'b', 'A', '.', 'B', '\xe9', '-'};
    const int flag_sets[] = {0, WILD_HIDDEN, WILD_NOCASE, WILD_HIDDEN | WILD_NOCASE};
    for (int round = 0; round < 40000; ++round) {
        std::string pattern, name;
        const int plen = static_cast<int>(random() % 9);
        const int nlen = static_cast<int>(random() % 7);
        for (int i = 0; i < plen; ++i) pattern += pattern_bytes[random() % sizeof pattern_bytes];
        for (int i = 0; i < nlen; ++i) name += name_bytes[random() % sizeof name_bytes];
        for (int flags : flag_sets) {
            const int expected = kvtest::wild_reference::reference_len(name.c_str(), pattern.c_str(), plen, flags);
            ASSERT_EQ(wild_match_len(name.c_str(), pattern.c_str(), plen, flags), expected)
                << "pattern '" << pattern << "' name '" << name << "' flags " << flags;
        }
    }
}
