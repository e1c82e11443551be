/*
 * Drives the brace expander from its list primitives up to whole command lines. Expected results
 * are plain string vectors, and small helpers convert between these and the library's
 * heap-allocated lists and word arrays, releasing what the library returned. The later tests push
 * the limits on expansion size and make allocations fail one after another. The allocation failure
 * switch is shared state, so a test that arms it must disarm it with -1 before going on.
 */
#include "lib/wild/brace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/string/strutil.hpp"

namespace {

using Strings = std::vector<std::string>;

// Copies a list's items and releases the list.
Strings take(kv::brace_list *list) {
    // A null list gives an empty vector. A refused expansion therefore fails a comparison with a
    // non-empty expected list instead of crashing the test.
    Strings result;
    if (!list) return result;
    for (int i = 0; i < list->count; ++i) result.emplace_back(list->items[i]);
    EXPECT_LE(list->count, list->capacity);
    kv::brace_list_free(list);
    return result;
}

// Builds a list from the library's own allocators, because the library later frees or regrows it.
// No items gives a zeroed header: null items, count 0, capacity 0.
kv::brace_list *make_list(const Strings &items) {
    auto *list = static_cast<kv::brace_list *>(kv::chk_zalloc(sizeof(kv::brace_list)));
    if (items.empty()) return list;
    list->items = static_cast<char **>(kv::chk_alloc(static_cast<uint32_t>(items.size() * sizeof(char *))));
    for (const auto &item : items) list->items[list->count++] = kv::chk_strdup(item.c_str());
    // Capacity equals count, so there is no spare room and an insertion that lengthens the list
    // has to grow the array.
    list->capacity = list->count;
    return list;
}

std::string repeat(const std::string &piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += piece;
    return result;
}

// The order of the results matters: the leftmost group varies slowest, so {a,b}{c,d} gives ac, ad,
// bc, bd. A group with one alternative loses its braces, {a} becoming a, while an empty {} stays
// as text.
TEST(BraceExpand, ExpandsGroupsAsTabled) {
    const std::pair<const char *, Strings> cases[] = {
        {"a{b,c}d", {"abd", "acd"}},
        {"{a,b}{c,d}", {"ac", "ad", "bc", "bd"}},
        {"x{a,b{c,d}}y", {"xay", "xbcy", "xbdy"}},
        {"{a{x,y},b}", {"ax", "ay", "b"}},
        {"{a,b}c{d,e}", {"acd", "ace", "bcd", "bce"}},
        {"{a}", {"a"}},
        {"{,a}", {"", "a"}},
        {"{a,,b}", {"a", "", "b"}},
        {"a{b,c}{", {"ab{", "ac{"}},
        {"{}{a,b}", {"{}a", "{}b"}},
        {"a}b{c,d}", {"a}bc", "a}bd"}},
        {"src/{main,util}.c", {"src/main.c", "src/util.c"}},
        // No complete group: the text stays as it is.
        {"plain", {"plain"}},
        {"{}", {"{}"}},
        {"a{}b", {"a{}b"}},
        {"a{b", {"a{b"}},
        {"{a{b,c}", {"{a{b,c}"}},
        {"{", {"{"}},
        {"", {""}},
    };
    for (const auto &[word, expected] : cases) EXPECT_EQ(take(kv::brace_expand(word)), expected) << "word '" << word << "'";
}

// Checks the two steps below brace_expand on their own. The text after the first group is already
// expanded here, which is why s{x,y} appears as sx and sy while a{1,2} is still unexpanded.
TEST(BraceExpand, FirstGroupOnlyAndEnumeration) {
    // The first group is expanded, groups inside alternatives are left for the walk.
    EXPECT_EQ(take(kv::do_brace_expand2("p{a{1,2},b}s{x,y}")), (Strings{"pa{1,2}sx", "pa{1,2}sy", "pbsx", "pbsy"}));

    // Without a complete group the result is an empty list, not null, so a caller can tell
    // "nothing to expand" from a failure. The list still has to be freed.
    kv::brace_list *none = kv::do_brace_expand2("a{}b{c");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    EXPECT_EQ(none->capacity, 0);
    EXPECT_EQ(none->items, nullptr);
    kv::brace_list_free(none);

    // The second argument fixes how many items come back. The text holds a, {b,c} and one empty
    // item after the last comma, and a fourth empty item makes up the number. The comma inside the
    // nested braces does not split.
    EXPECT_EQ(take(kv::do_brace_enum("a,{b,c},", 4)), (Strings{"a", "{b,c}", "", ""}));
    // With a count of 2 the third alternative is left out.
    EXPECT_EQ(take(kv::do_brace_enum("a,b,c", 2)), (Strings{"a", "b"}));
}

// One item may become several in place, and its results are expanded again: x{1,2{3,4}} first
// gives x1 and x2{3,4}, and the latter then gives x23 and x24. Items without a group keep their
// position.
TEST(BraceExpand, WalkExpandsEveryItemOfAList) {
    kv::brace_list *list = make_list({"{a,b}", "plain", "x{1,2{3,4}}"});
    kv::do_brace_expand(list);
    EXPECT_EQ(take(list), (Strings{"a", "b", "plain", "x1", "x23", "x24"}));
}

// The inserted list takes the place of the item at the index, so putting two items at index 1 of
// three gives 3 - 1 + 2 = 4. The source lists are not freed here because the call consumes them.
TEST(BraceInsert, ReplacesAppendsAndConsumesTheSource) {
    kv::brace_list *list = make_list({"a", "b", "c"});
    kv::brace_insert(list, make_list({"x", "y"}), 1);
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(list->capacity, 4);
    kv::brace_append(list, make_list({"z"}));
    kv::brace_insert(list, make_list({}), 0);        // empty source: nothing changes
    kv::brace_insert(list, make_list({"end"}), 99);  // index past the end appends
    // The list is now a, x, y, c, z, end, so index 5 is the last item and "end" gives way to
    // "last".
    kv::brace_insert(list, make_list({"last"}), 5);  // replaces the item at index 5
    EXPECT_EQ(take(list), (Strings{"a", "x", "y", "c", "z", "last"}));

    kv::brace_list *empty = make_list({});
    kv::brace_insert(empty, make_list({"p", "q"}), 0);  // an empty destination takes the items over
    EXPECT_EQ(take(empty), (Strings{"p", "q"}));
}

// When growth fails the destination loses its items but keeps its header, which the caller still
// frees. The source is consumed in this case too, so freeing it here would be a double free.
TEST(BraceInsert, FailedGrowthEmptiesBothLists) {
    kv::brace_list *list = make_list({"a", "b"});
    kv::brace_list *source = make_list({"x", "y"});
    // Armed only after both lists exist, so that the first allocation inside brace_insert is the
    // one that fails.
    kv::chk_test_fail_after(0);
    kv::brace_insert(list, source, 0);
    kv::chk_test_fail_after(-1);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->items, nullptr);
    kv::brace_list_free(list);
}

// An owned copy of one shell_word, so results can be compared after the library's array has been
// freed.
struct Word {
    std::string text;
    int literal;
    bool operator==(const Word &) const = default;
};
using Words = std::vector<Word>;

// GoogleTest finds this overload by argument-dependent lookup and uses it to print words when a
// comparison fails.
void PrintTo(const Word &w, std::ostream *os) { *os << "'" << w.text << "'" << (w.literal ? " literal" : ""); }

// Expands a line and checks the array's form on the way: the count must match the words found
// before the entry with null text, and that end entry must have literal 0.
Words expand_line(const std::string &line, int flags = kv::QSPLIT_SEMICOLON) {
    // Starts at -1, a value no successful call can leave, so a count that was not written shows
    // up.
    int count = -1;
    kv::shell_word *words = kv::brace_expand_string(line.c_str(), &count, flags);
    EXPECT_NE(words, nullptr) << line;
    Words result;
    if (!words) return result;
    for (kv::shell_word *w = words; w->text; ++w) result.push_back({w->text, w->literal});
    EXPECT_EQ(count, static_cast<int>(result.size()));
    EXPECT_EQ(words[result.size()].literal, 0);
    kv::brace_words_free(words);
    return result;
}

// Quotes are removed, but the word is marked literal and its braces are left alone. An
// unterminated quote runs to the end of the line.
TEST(BraceExpandString, QuotedWordsStayLiteral) {
    EXPECT_EQ(expand_line("x{1,2} \"y z\" {a,b}"),
              (Words{{"x1", 0}, {"x2", 0}, {"y z", 1}, {"a", 0}, {"b", 0}}));
    EXPECT_EQ(expand_line("\"{a,b}\""), (Words{{"{a,b}", 1}}));
    EXPECT_EQ(expand_line("\"*.c\" *.h"), (Words{{"*.c", 1}, {"*.h", 0}}));
    EXPECT_EQ(expand_line("\"unterminated {a,b}"), (Words{{"unterminated {a,b}", 1}}));
}

// brace_expand turns {,a} into an empty string and a, but the line form drops the empty one. A
// line with no words left still gives a non-null array holding just its end entry, which sets it
// apart from a failure.
TEST(BraceExpandString, EmptyExpansionsAreDroppedOtherWordsKept) {
    EXPECT_EQ(expand_line("{,a}"), (Words{{"a", 0}}));
    EXPECT_EQ(expand_line("{,}"), Words{});
    EXPECT_EQ(expand_line(""), Words{});
    EXPECT_EQ(expand_line("a;b"), (Words{{"a", 0}, {"b", 0}}));
    EXPECT_EQ(expand_line("   "), (Words{{"", 0}}));  // white space only: one empty word
    EXPECT_EQ(expand_line("{} a{b"), (Words{{"{}", 0}, {"a{b", 0}}));
}

// With QSPLIT_NAME_LIST a blank belongs to the name, so "my " is a prefix that both alternatives
// receive. With QSPLIT_SEMICOLON blanks separate words as well.
TEST(BraceExpandString, KeepBlanksSplitsAtSemicolonsOnly) {
    EXPECT_EQ(expand_line("my {a,b}.c;x", kv::QSPLIT_NAME_LIST), (Words{{"my a.c", 0}, {"my b.c", 0}, {"x", 0}}));
    EXPECT_EQ(expand_line("my {a,b}.c;x", kv::QSPLIT_SEMICOLON), (Words{{"my", 0}, {"a.c", 0}, {"b.c", 0}, {"x", 0}}));
}

// Sixteen groups of two give 2^16 = 65536 words, which is still accepted; one more group is
// refused in the next test. The first and last items confirm the order at both ends.
TEST(BraceBounds, LargestAllowedExpansionSucceeds) {
    kv::brace_list *list = kv::brace_expand(repeat("{a,b}", 16).c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 65536);
    EXPECT_STREQ(list->items[0], std::string(16, 'a').c_str());
    EXPECT_STREQ(list->items[65535], std::string(16, 'b').c_str());
    kv::brace_list_free(list);
}

// Refusal means a null result from brace_expand and brace_expand_string, the latter also setting
// the count to 0. The inputs reach the limits by different routes: word count, total size, nesting
// depth and number of groups.
TEST(BraceBounds, EnormousExpansionsAreRefused) {
    const std::string refused[] = {
        repeat("{a,b}", 30),                                   // 2^30 words
        repeat("{a,b}", 17),                                   // 131072 words
        "x{" + repeat("{a,b}", 16) + "," + repeat("{a,b}", 16) + "}",  // too many through the walk
        repeat("{a,b}", 10) + std::string(70 * 1024, 'x'),     // 1024 words of 70 KB: 70 MB
        std::string(40000, '{') + "a" + std::string(40000, '}'),  // nesting that keeps copying
        repeat("{a}", 2000),                                   // too many groups in a row
    };
    for (const auto &word : refused) EXPECT_EQ(kv::brace_expand(word.c_str()), nullptr) << word.substr(0, 40);

    int count = -1;
    // One refused word fails the whole line; the harmless words beside it are not returned.
    EXPECT_EQ(kv::brace_expand_string(("a " + refused[0] + " b").c_str(), &count, kv::QSPLIT_SEMICOLON), nullptr);
    EXPECT_EQ(count, 0);

    // The word bound holds for a whole line, too: 100 words of 1024 expansions each.
    std::string line;
    // Each word alone is well within the bound, but together they make 100 * 1024 = 102400 words,
    // more than 65536.
    for (int i = 0; i < 100; ++i) line += repeat("{a,b}", 10) + " ";
    count = -1;
    EXPECT_EQ(kv::brace_expand_string(line.c_str(), &count, 0), nullptr);
    EXPECT_EQ(count, 0);

    // do_brace_expand is judged by the list it leaves behind: a refusal empties it, including the
    // ordinary item "b", and the header remains for the caller to free.
    kv::brace_list *list = make_list({repeat("{a,b}", 30), "b"});
    kv::do_brace_expand(list);
    EXPECT_EQ(list->count, 0);
    kv::brace_list_free(list);
}

// Guards against limits so tight that they reject long normal input. 12000 words of two
// alternatives give 24000 results, and the run of open braces adds one unchanged word at index
// 24000.
TEST(BraceBounds, LongOrdinaryLinesExpand) {
    std::string line;
    for (int i = 0; i < 12000; ++i) line += "w{1,2} ";  // 84 KB
    line += std::string(20000, '{');                  // and an unbalanced run
    int count = -1;
    kv::shell_word *words = kv::brace_expand_string(line.c_str(), &count, kv::QSPLIT_SEMICOLON);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 24001);
    EXPECT_STREQ(words[0].text, "w1");
    EXPECT_STREQ(words[24000].text, std::string(20000, '{').c_str());
    kv::brace_words_free(words);
}

// Moves the failing allocation one step further in each round until a call gets through. The limit
// of 200 rounds stops the loop if no call ever succeeds, and the final check then reports it.
TEST(BraceAllocation, EveryFailingAllocationGivesTheFailureResultAndLeaksNothing) {
    const Words expected{{"x1", 0}, {"x2", 0}, {"y z", 1}, {"pa", 0}, {"pb", 0}};
    bool succeeded = false;
    for (int after = 0; after < 200 && !succeeded; ++after) {
        int count = -1;
        kv::chk_test_fail_after(after);
        kv::shell_word *words = kv::brace_expand_string("x{1,2} \"y z\" p{a,b}", &count, kv::QSPLIT_SEMICOLON);
        kv::chk_test_fail_after(-1);
        if (!words) {
            EXPECT_EQ(count, 0);
            continue;
        }
        succeeded = true;
        Words got;
        for (kv::shell_word *w = words; w->text; ++w) got.push_back({w->text, w->literal});
        EXPECT_EQ(got, expected);
        kv::brace_words_free(words);
    }
    EXPECT_TRUE(succeeded);

    succeeded = false;
    for (int after = 0; after < 200 && !succeeded; ++after) {
        kv::chk_test_fail_after(after);
        kv::brace_list *list = kv::brace_expand("{a,b{c,d}}{e,f}");
        kv::chk_test_fail_after(-1);
        if (list) {
            succeeded = true;
            // The order follows from the two stages. The first group and the expanded tail give
            // ae, af, b{c,d}e and b{c,d}f; the walk then expands the third into bce and bde and
            // the fourth into bcf and bdf.
            EXPECT_EQ(take(list), (Strings{"ae", "af", "bce", "bde", "bcf", "bdf"}));
        }
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
