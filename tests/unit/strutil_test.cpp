/*
 * Checks the string helpers: two word splitters, quote removal, dictionary-order comparison and
 * lower-casing. Most tests run a table of inputs against expected results. The split and wordize
 * helpers copy the words into vectors and release the C arrays, each in the way its splitter
 * requires. Some tests make a chosen allocation fail and check what the caller then sees.
 */
#include "lib/string/strutil.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"

namespace {

using kv::QSPLIT_KEEP_BLANKS;
using kv::QSPLIT_NAME_LIST;
using kv::QSPLIT_SEMICOLON;
using kv::QWORD_PLAIN;
using kv::QWORD_QUOTED;

using Word = std::pair<std::string, int>;  // text, kind

// Splits and returns the words, checking the count against the terminator.
std::vector<Word> split(const std::string &line, int flags) {
    // The count starts at -1, so a splitter that never sets it cannot match the number of words
    // found.
    int count = -1;
    kv::qword *words = kv::string_qword_split(line.c_str(), &count, flags);
    EXPECT_NE(words, nullptr);
    std::vector<Word> result;
    if (!words) return result;
    // The array ends at an entry whose text is null. An empty word has a non-null text, so it does
    // not stop the loop.
    for (kv::qword *w = words; w->text; ++w) result.emplace_back(w->text, w->kind);
    EXPECT_EQ(count, static_cast<int>(result.size()));
    EXPECT_EQ(words[result.size()].kind, 0);
    kv::string_qword_free(words);
    return result;
}

std::vector<Word> plain(std::initializer_list<const char *> texts) {
    std::vector<Word> result;
    for (const char *t : texts) result.emplace_back(t, QWORD_PLAIN);
    return result;
}

struct SplitCase {
    const char *line;
    int flags;
    std::vector<Word> words;
};

TEST(QwordSplit, SplitsByFlagsAsTabled) {
    // Kind 0 marks a plain word. In ";;a;;" the leading separators are skipped and one ";" is
    // eaten with "a"; the one left over yields the final empty word.
    const SplitCase cases[] = {
        {"a b  c", QSPLIT_SEMICOLON, plain({"a", "b", "c"})},
        {"a;b c", QSPLIT_SEMICOLON, plain({"a", "b", "c"})},
        {"a;b c", 0, plain({"a;b", "c"})},
        {"a\tb\nc", 0, plain({"a", "b", "c"})},
        {";;a;;", QSPLIT_SEMICOLON, plain({"a", ""})},
        // Keep-blanks: only ";" and a blank before a double quote end a word.
        {"my file.txt;b", QSPLIT_NAME_LIST, plain({"my file.txt", "b"})},
        {"a b \"c d\"", QSPLIT_KEEP_BLANKS, {{"a b", QWORD_PLAIN}, {"\"c d\"", QWORD_QUOTED}}},
        {"a b;c", QSPLIT_KEEP_BLANKS, plain({"a b;c"})},
        // Quoted words: normalised, enclosed in quotes only when they hold a blank.
        {"a \"b c\" d", QSPLIT_SEMICOLON, {{"a", 0}, {"\"b c\"", QWORD_QUOTED}, {"d", 0}}},
        {"\"x\"", 0, {{"x", QWORD_QUOTED}}},
        {"\"a\"b\" c\" d", 0, {{"\"ab c\"", QWORD_QUOTED}, {"d", 0}}},
        {"\"unterminated word", 0, {{"\"unterminated word\"", QWORD_QUOTED}}},
        // A double quote inside a plain word is an ordinary byte.
        {"a\"b c", 0, plain({"a\"b", "c"})},
        // Trailing white space: one blank is eaten with the word, more yield an empty word.
        {"a ", 0, plain({"a"})},
        {"a  ", 0, plain({"a", ""})},
        {"   ", 0, plain({""})},
        {"", 0, {}},
        {"", QSPLIT_NAME_LIST, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(split(c.line, c.flags), c.words) << "line '" << c.line << "' flags " << c.flags;
}

TEST(QwordSplit, LeavesTheCallersLineUnchanged) {
    const char original[] = "a \"b c\";d  e";
    // A writable copy, terminator included, so that a splitter cutting words in place would show
    // up as changed text.
    char line[sizeof original];
    std::memcpy(line, original, sizeof original);
    for (int flags = 0; flags <= QSPLIT_NAME_LIST; ++flags) {
        int count = 0;
        kv::string_qword_free(kv::string_qword_split(line, &count, flags));
        EXPECT_STREQ(line, original);
    }
}

TEST(QwordSplit, VeryLongLineSplitsIntoEveryWord) {
    std::string line;
    for (int i = 0; i < 50000; ++i) line += "ab ";  // 150 KB, trailing blank eaten
    EXPECT_EQ(split(line, 0).size(), 50000u);
}

TEST(QwordSplit, AllocationFailureGivesNullAndNoCount) {
    for (int after = 0; after < 6; ++after) {
        // The count starts at a value no split of this line gives, so the 0 expected after a
        // failure must have been written by the call.
        int count = 99;
        kv::chk_test_fail_after(after);
        kv::qword *words = kv::string_qword_split("a \"b c\" d e f", &count, 0);
        kv::chk_test_fail_after(-1);
        if (words) {
            EXPECT_EQ(count, 4);
            kv::string_qword_free(words);
        } else {
            EXPECT_EQ(count, 0) << "failing allocation " << after;
        }
    }
}

// The words share one block that starts at the first word. That block is freed through vector[0],
// which must be read before the vector itself is freed.
std::vector<std::string> wordize(const char *line) {
    char **vector = kv::string_wordize(line);
    EXPECT_NE(vector, nullptr);
    std::vector<std::string> result;
    if (!vector) return result;
    for (char **w = vector; *w; ++w) result.emplace_back(*w);
    kv::chk_free(vector[0]);
    kv::chk_free(vector);
    return result;
}

// Quotes and backslashes only stop blanks from separating; they stay in the word. A run of blanks
// is one separator, but one at either end of the line leaves an empty word there. An empty line
// gives one empty word, whereas string_qword_split gives none.
TEST(Wordize, KeepsQuotesAndBackslashesInsideWords) {
    using V = std::vector<std::string>;
    EXPECT_EQ(wordize("cp 'a b' c"), (V{"cp", "'a b'", "c"}));
    EXPECT_EQ(wordize("say \"it's here\" now"), (V{"say", "\"it's here\"", "now"}));
    EXPECT_EQ(wordize("a\\ b"), (V{"a\\ b"}));
    EXPECT_EQ(wordize(" x"), (V{"", "x"}));
    EXPECT_EQ(wordize("x "), (V{"x", ""}));
    EXPECT_EQ(wordize("a \t b"), (V{"a", "b"}));
    EXPECT_EQ(wordize("'open quote runs on"), (V{"'open quote runs on"}));
    EXPECT_EQ(wordize("end\\"), (V{"end\\"}));
    EXPECT_EQ(wordize(""), (V{""}));
}

TEST(Wordize, VectorGrowsPastItsFirstCapacity) {
    std::vector<std::string> expected;
    std::string line;
    for (int i = 0; i < 100; ++i) {
        expected.push_back("w" + std::to_string(i));
        // The blank goes before each word but the first, since a trailing blank would add an empty
        // word.
        line += (i ? " " : "") + expected.back();
    }
    EXPECT_EQ(wordize(line.c_str()), expected);
}

TEST(Wordize, AllocationFailureGivesNull) {
    kv::chk_test_fail_after(2);  // the copy and the vector succeed, the first growth fails
    char **vector = kv::string_wordize("0 1 2 3 4 5 6 7 8 9 10 11");
    kv::chk_test_fail_after(-1);
    // A failed growth gives up the whole result; the caller gets no partial vector.
    EXPECT_EQ(vector, nullptr);
}

TEST(Unquote, DropsOnlyTheQuotesThatArePresent) {
    // At most one quote goes from each end, so two quotes around x on both sides leave one on each
    // side. A lone quote leaves an empty string, and a quote in the middle stays.
    const std::pair<const char *, const char *> cases[] = {
        {"\"abc\"", "abc"}, {"\"abc", "abc"}, {"abc\"", "abc"}, {"\"", ""},
        {"\"\"", ""},       {"", ""},         {"a\"b", "a\"b"}, {"\"\"x\"\"", "\"x\""},
    };
    for (const auto &[in, out] : cases) {
        // The result is a separate string that the caller owns; chk_string releases it at the end
        // of each round.
        kv::chk_string result(kv::string_unquote(in));
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result.get(), out) << "input '" << in << "'";
    }
}

// Comparison functions promise only the sign of their result, not its size.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(DictionaryOrder, LettersThenDigitsThenTheRest) {
    // The table is in ascending order, so the difference of two indexes predicts the sign for each
    // pair, including equality with itself. "10" comes before "9" because digits compare as
    // characters, not as numbers. The empty string sorts after the digits.
    const char *ordered[] = {"apple", "Banana", "10", "9", "", "_x"};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j)
            EXPECT_EQ(sign(kv::strdictcmp(ordered[i], ordered[j])), sign(static_cast<int>(i) - static_cast<int>(j)))
                << ordered[i] << " vs " << ordered[j];
    EXPECT_EQ(kv::strdictcmp("abc", "ABC"), 0);
    EXPECT_LT(kv::strdictcmp(".b", "_A"), 0);  // neither class: strcasecmp
}

TEST(DictionaryOrder, BoundedComparison) {
    struct Case {
        const char *a, *b;
        int n, expected_sign;
    };
    // Letters still come first, but here digits are not a class of their own: "1" sorts after "."
    // by byte value, whereas strdictcmp puts digits before the rest. A bound of zero or less makes
    // any two strings equal, and a bound past the end stops at the terminator.
    const Case cases[] = {
        {"abc", "ABD", 2, 0}, {"abc", "ABD", 3, -1}, {"a", "1", 1, -1},   {"1", ".", 1, 1},
        {"1", "a", 1, 1},     {"ab", "ab", 10, 0},   {"ab", "abc", 5, -1}, {"abc", "ab", 5, 1},
        {"x", "y", 0, 0},     {"x", "y", -3, 0},     {"2", "10", 1, 1},   {"z", "A", 1, 1},
        // Bytes of 128 and above are negative: before the other non-letters.
        {"\xe9", "!", 1, -1}, {"\xe9", "a", 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sign(kv::strndictcmp(c.a, c.b, c.n)), c.expected_sign) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(LowerCase, OnlyAsciiCapitalsChange) {
    // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so a range check that is off by one
    // would change them. The byte 0xc9 must stay as it is.
    char text[] = "MiXeD 123 @[\xc9Z";
    kv::lower_case(text);
    EXPECT_STREQ(text, "mixed 123 @[\xc9z");
}

}  // namespace
