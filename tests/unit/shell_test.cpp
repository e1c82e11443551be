/*
 * Checks how shell_expand turns a line of words, wildcards, braces and quotes into one sorted list
 * of names, and how expand_filename reduces a pattern to a single name. The fixture fills a
 * scratch directory with a few files, and the tests name them by relative patterns. Results pass
 * through take, which copies the names and frees the array. HOME has to be set before the first
 * path lookup, so that happens during static initialisation.
 */
#include "lib/wild/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/filename/filename.hpp"
#include "lib/wild/wild.hpp"
#include "support/scratch_dir.hpp"
#include "support/tempdir.hpp"

namespace {

using Names = std::vector<std::string>;

// The home directory is read once and cached by the path-name module, so it
// is pointed at a directory of this test before any test runs.
const std::string &home_directory() {
    static const std::string home = [] {
        char pattern[] = "/tmp/kv-shell-home-XXXXXX";
        const char *made = mkdtemp(pattern);
        std::string path = made ? made : "/tmp";
        setenv("HOME", path.c_str(), 1);
        std::atexit([] { rmdir(getenv("HOME")); });
        return path;
    }();
    return home;
}
// Initialising this constant calls home_directory() before main starts, and so before a test can
// make the path-name module cache another HOME.
const bool home_ready = !home_directory().empty();

// Takes ownership: the array is freed here and must not be used afterwards. Null counts as a
// failure, while an array that holds only its terminator gives an empty list.
Names take(char **names) {
    Names result;
    EXPECT_NE(names, nullptr);
    if (!names) return result;
    for (char **name = names; *name; ++name) result.emplace_back(*name);
    kv::shell_names_free(names);
    return result;
}

Names expand(const std::string &line, int flags) { return take(kv::shell_expand(line.c_str(), flags)); }

// A working directory holding a.c, b.c, a.h, the directory "sub" and the
// directory "many" with eleven files.
class ShellExpand : public kvtest::ScratchDirTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home_ready);
        ScratchDirTest::SetUp();
        for (const char *name : {"a.c", "b.c", "a.h"}) kvtest::write_file(dir / name, "");
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "many").c_str(), 0755), 0);
        for (int i = 0; i < 11; ++i) kvtest::write_file(dir / ("many/f" + std::to_string(i)), "");
    }
};

TEST_F(ShellExpand, CommandLinesPassThrough) {
    // A leading "!" or "|" makes the whole line one name, so the blanks do not split it and *.c
    // stays as written.
    EXPECT_EQ(expand("!ls -l *.c", kv::WILD_FILES), (Names{"!ls -l *.c"}));
    EXPECT_EQ(expand("|sort", 0), (Names{"|sort"}));
}

TEST_F(ShellExpand, SeveralWordsAreSortedTogetherAndDuplicatesDropped) {
    const Names c_and_h{"a.c", "a.h", "b.c"};
    EXPECT_EQ(expand("*.c *.h", kv::WILD_FILES), c_and_h);
    EXPECT_EQ(expand("*.h *.c", kv::WILD_FILES), c_and_h);
    EXPECT_EQ(expand("*.h;*.c", kv::WILD_FILES), c_and_h);
    // The literal b.c and a.c are also matches of *.c, and each name is kept once.
    EXPECT_EQ(expand("b.c *.c a.c", kv::WILD_FILES), (Names{"a.c", "b.c"}));
    // A word without wildcards needs no existing file: there is no x.c here, yet the name stays.
    EXPECT_EQ(expand("x.c x.c", kv::WILD_FILES | kv::WILD_DIRS), (Names{"x.c"}));
    EXPECT_EQ(expand("{b,a}.c", kv::WILD_FILES), (Names{"a.c", "b.c"}));
    EXPECT_EQ(expand("z *.c", kv::WILD_FILES), (Names{"a.c", "b.c", "z"}));
    EXPECT_EQ(expand("a;b", 0), (Names{"a", "b"}));
}

TEST_F(ShellExpand, SortFlagsApplyToTheWholeLine) {
    // Directories first, a literal word counting as a non-directory.
    EXPECT_EQ(expand("\"0 literal\" *.c s*", kv::WILD_FILES | kv::WILD_DIRS | kv::WILD_DIRS_FIRST),
              (Names{"sub", "0 literal", "a.c", "b.c"}));
    // The sort over several words takes place even with WILD_NOSORT.
    EXPECT_EQ(expand("b.c a.c", kv::WILD_FILES | kv::WILD_NOSORT), (Names{"a.c", "b.c"}));
}

TEST_F(ShellExpand, WordsWithoutMatchesVanish) {
    // A pattern without a match adds no name, and the literal text is not used in its place.
    EXPECT_EQ(expand("*.nomatch", kv::WILD_FILES), Names{});
    EXPECT_EQ(expand("*.nomatch *.h", kv::WILD_FILES), (Names{"a.h"}));
    // The .c files exist, but WILD_DIRS alone admits only directories.
    EXPECT_EQ(expand("*.c", kv::WILD_DIRS), Names{});
    EXPECT_EQ(expand("", kv::WILD_FILES), Names{});
    EXPECT_EQ(expand("  ;  ", kv::WILD_FILES), Names{});
    EXPECT_EQ(expand(" \t  ", kv::WILD_FILES), Names{});
}

TEST_F(ShellExpand, QuotedWordsAreNotExpanded) {
    EXPECT_EQ(expand("\"*.c\"", kv::WILD_FILES), (Names{"*.c"}));
    // The quotes are removed from the name, but they keep the braces from being expanded.
    EXPECT_EQ(expand("\"{a,b}.c\" *.h", kv::WILD_FILES), (Names{"a.h", "{a,b}.c"}));
}

TEST_F(ShellExpand, KeepBlanksDecidesHowTheLineSplits) {
    EXPECT_EQ(expand("my file.c", kv::WILD_FILES | kv::WILD_KEEP_BLANKS), (Names{"my file.c"}));
    // Without WILD_KEEP_BLANKS the blank separates two literal words, which are then sorted.
    EXPECT_EQ(expand("my file.c", kv::WILD_FILES), (Names{"file.c", "my"}));
    EXPECT_EQ(expand("my file.c;*.h", kv::WILD_FILES | kv::WILD_KEEP_BLANKS), (Names{"a.h", "my file.c"}));
}

TEST_F(ShellExpand, LongLinesExpandWordByWord) {
    std::string line;
    for (int i = 0; i < 14000; ++i) line += "w" + std::to_string(i) + " ";  // about 100 KB
    line += "a.c";
    const Names names = expand(line, kv::WILD_FILES);
    ASSERT_EQ(names.size(), 14001u);
    EXPECT_EQ(names.front(), "a.c");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ShellExpand, RunawayLinesExpandToNothing) {
    // 2^30 brace words.
    std::string line;
    for (int i = 0; i < 30; ++i) line += "{a,b}";
    // A refused line gives an empty array, not null, or take would fail the test.
    EXPECT_EQ(expand(line, kv::WILD_FILES), Names{});
    // 10000 words of eleven matches each pass the bound on collected names.
    EXPECT_EQ(expand("many/*{,,,,,,,,,}{,,,,,,,,,}{,,,,,,,,,}{,,,,,,,,,}", kv::WILD_FILES), Names{});
    // A thousand of them stay within it.
    EXPECT_EQ(expand("many/*{,,,,,,,,,}{,,,,,,,,,}{,,,,,,,,,}", kv::WILD_FILES).size(), 11u);
}

// Each round lets one more allocation succeed before the failure. Null and an empty array are both
// accepted until a round has enough allocations to finish, and that round must give the full
// result.
TEST_F(ShellExpand, AllocationFailuresLeakNothing) {
    bool succeeded = false;
    for (int after = 0; after < 100 && !succeeded; ++after) {
        kv::chk_test_fail_after(after);
        char **names = kv::shell_expand("\"b\" \"a x\" \"b\"", kv::WILD_FILES);
        kv::chk_test_fail_after(-1);
        if (!names) continue;
        if (!names[0]) {
            kv::chk_free(names);  // the empty array of a failed expansion
            continue;
        }
        succeeded = true;
        EXPECT_EQ(take(names), (Names{"a x", "b"}));
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(ShellExpand, ExpandFilenameKeepsTheFirstName) {
    const char *plain = "plain.txt";
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(kv::expand_filename(plain), plain);  // the argument itself
    EXPECT_EQ(kv::expand_filename("{a,b}.c"), std::string("{a,b}.c"));  // braces alone do not expand

    // With no match the caller still gets a readable empty string, although no result is stored.
    EXPECT_STREQ(kv::expand_filename("*.nomatch"), "");
    EXPECT_EQ(kv::expand_filename_result, nullptr);

    EXPECT_STREQ(kv::expand_filename("*.c"), "a.c");
    // The returned pointer is the module's stored result, not a copy for the caller to free.
    EXPECT_EQ(kv::expand_filename("*.c"), kv::expand_filename_result);
    EXPECT_STREQ(kv::expand_filename("s?b"), "sub");

    EXPECT_STREQ(kv::expand_filename("~"), home_directory().c_str());
    // The trailing slash is dropped, so both forms give the same path.
    EXPECT_STREQ(kv::expand_filename("~/"), home_directory().c_str());
}

}  // namespace
