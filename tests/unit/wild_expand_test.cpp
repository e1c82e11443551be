/*
 * Checks how names with "$", "~", quotes and wildcards are expanded, how a directory tree becomes
 * a list of files, how such lists grow, and what comes back when allocations fail. Tests that need
 * files build them in temporary directories, and change into one where relative names matter.
 * Environment variables outlive a test, so the tests set or unset the ones they rely on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/filename/filename.hpp"
#include "lib/wild/wild.hpp"
#include "support/take.hpp"
#include "support/scoped_chdir.hpp"
#include "support/tempdir.hpp"

using namespace kv;
using Names = std::vector<std::string>;

namespace {

using kvtest::take;

using kvtest::ScopedChdir;

// One HOME for the whole file: the home directory is cached once "~" has
// been expanded.
constexpr const char *kHome = "/home/kvtest";

// Turns a list into strings and frees it, so the caller must not use the list again. An entry with
// a null name ends the list. A null list becomes "<null>", which keeps it apart from a list
// without entries.
Names take_list(glob_entry *list) {
    if (!list) return {"<null>"};
    Names names;
    for (glob_entry *e = list; e->name; ++e) names.push_back(e->name);
    glob_free_list(list);
    return names;
}

// A failed ASSERT only leaves this helper; the test that called it goes on.
void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

}  // namespace

TEST(IsWildcard, DollarStarBracketAndQuestionMarkOnly) {
    // Braces alone do not make a name a wildcard here, although wild_match does treat them as
    // alternatives.
    EXPECT_EQ(is_wildcard("a{b,c}"), 0);
    EXPECT_EQ(is_wildcard(""), 0);
    EXPECT_EQ(is_wildcard("plain/name"), 0);
    for (const char *name : {"a$b", "a*", "a[b", "a?"}) EXPECT_EQ(is_wildcard(name), 1) << name;
}

TEST(SimplifyAndExpandFilename, PlainAndQuotedNames) {
    kvtest::TempDir dir;
    ScopedChdir in(dir.path());
    // An opening quote is dropped even when nothing closes it, and a last quote goes only if it is
    // the same kind as the first. A name starting with "|" and an empty name are not made
    // absolute.
    EXPECT_EQ(take(simplify_and_expand_filename("/opt/tools")), "/opt/tools");
    EXPECT_EQ(take(simplify_and_expand_filename("tools")), dir.path() + "/tools");
    EXPECT_EQ(take(simplify_and_expand_filename("/opt//tools/")), "/opt/tools");
    EXPECT_EQ(take(simplify_and_expand_filename("\"/opt/my tools\"")), "/opt/my tools");
    EXPECT_EQ(take(simplify_and_expand_filename("'/opt/x")), "/opt/x");
    EXPECT_EQ(take(simplify_and_expand_filename("'/opt/x\"")), "/opt/x\"");
    EXPECT_EQ(take(simplify_and_expand_filename("\"")), "");
    EXPECT_EQ(take(simplify_and_expand_filename("|cmd")), "|cmd");
    EXPECT_EQ(take(simplify_and_expand_filename("")), "");
}

TEST(SimplifyAndExpandFilename, WildcardNamesComeBackAsTyped) {
    kvtest::TempDir dir;
    make_dir(dir / "opt");
    kvtest::write_file(dir / "opt/one", "");
    make_dir(dir / "opt/two");
    kvtest::write_file(dir / "tool1", "");
    ScopedChdir in(dir.path());
    setenv("HOME", kHome, 1);
    // The patterns have matches on disk, so a result that had been globbed would name "opt/one" or
    // "tool1". What comes back is the pattern itself, only made absolute; beside a "*" even
    // "$HOME" stays unexpanded.
    EXPECT_EQ(take(simplify_and_expand_filename((dir / "opt/*").c_str())), dir / "opt/*");
    EXPECT_EQ(take(simplify_and_expand_filename("tool?")), dir / "tool?");
    EXPECT_EQ(take(simplify_and_expand_filename("$HOME/*")), dir / "$HOME/*");
}

TEST(SimplifyAndExpandFilename, DollarAndTildeNames) {
    kvtest::TempDir dir;
    ScopedChdir in(dir.path());
    setenv("HOME", kHome, 1);
    unsetenv("KVTEST_NO_SUCH_VARIABLE");
    EXPECT_EQ(take(simplify_and_expand_filename("$HOME/tools")), std::string(kHome) + "/tools");
    // The variable is replaced and the path is then simplified, which removes "a/.." and the last
    // slash.
    EXPECT_EQ(take(simplify_and_expand_filename("$HOME/a/../tools/")), std::string(kHome) + "/tools");
    // An unset variable leaves the name as typed, unlike in wild_dollar_substitute, which puts
    // nothing in its place.
    EXPECT_EQ(take(simplify_and_expand_filename("$KVTEST_NO_SUCH_VARIABLE/tools")),
              dir / "$KVTEST_NO_SUCH_VARIABLE/tools");
    EXPECT_EQ(take(simplify_and_expand_filename("~/tools/")), std::string(kHome) + "/tools");
    // The quotes have to go first, as "~" is at the start of the name only without them.
    EXPECT_EQ(take(simplify_and_expand_filename("\"~/my tools\"")), std::string(kHome) + "/my tools");
}

class TreeFixture : public ::testing::Test {
  protected:
    // d: a, s/ (b, t/ (c)), e/ (empty), .h/ (hidden)
    void SetUp() override {
        // Parents are made before what they hold, as mkdir and the file writes need them to exist.
        kvtest::write_file(dir / "a", "");
        make_dir(dir / "s");
        kvtest::write_file(dir / "s/b", "");
        make_dir(dir / "s/t");
        kvtest::write_file(dir / "s/t/c", "");
        make_dir(dir / "e");
        make_dir(dir / ".h");
        kvtest::write_file(dir / ".h/secret", "");
    }
    kvtest::TempDir dir;
};

TEST_F(TreeFixture, ListsFilesBelowInGlobOrderWithDirectoriesInPlace) {
    // WILD_DIRS makes the listing go down into directories, and WILD_FILES lets files into it.
    // Directories are not listed themselves, so WILD_DIRS alone, or an empty directory, gives a
    // null list and not an empty one.
    EXPECT_EQ(take_list(expand_directory_tree(dir.path().c_str(), WILD_FILES | WILD_DIRS)),
              (Names{dir / "a", dir / "s/b", dir / "s/t/c"}));
    EXPECT_EQ(take_list(expand_directory_tree(dir.path().c_str(), WILD_FILES)), Names{dir / "a"});
    EXPECT_EQ(take_list(expand_directory_tree(dir.path().c_str(), WILD_DIRS)), Names{"<null>"});
    EXPECT_EQ(take_list(expand_directory_tree((dir / "e").c_str(), WILD_FILES | WILD_DIRS)), Names{"<null>"});
    // WILD_HIDDEN brings "." and ".." (skipped) and hidden directories.
    EXPECT_EQ(take_list(expand_directory_tree(dir.path().c_str(), WILD_FILES | WILD_DIRS | WILD_HIDDEN)),
              (Names{dir / ".h/secret", dir / "a", dir / "s/b", dir / "s/t/c"}));
}

TEST_F(TreeFixture, AWildcardLastComponentKeepsItsDirectory) {
    // The working directory has files named "a" and "s" too. If the matches lost their directory
    // part, they would be found here, and "s" would be a plain file with nothing below it.
    kvtest::TempDir elsewhere;
    kvtest::write_file(elsewhere / "a", "");
    kvtest::write_file(elsewhere / "s", "");
    ScopedChdir in(elsewhere.path());
    EXPECT_EQ(take_list(expand_directory_tree((dir / "[as]").c_str(), WILD_FILES | WILD_DIRS)),
              (Names{dir / "a", dir / "s/b", dir / "s/t/c"}));
}

TEST(WildListAppend, GrowsKeepsTheTerminatorAndTakesOverNames) {
    int count = 0;
    int capacity = 0;
    glob_entry *array = nullptr;
    glob_entry one[1] = {};
    // The list takes over the name, and take_list frees it at the end through glob_free_list.
    one[0].name = chk_strdup("first");
    wild_list_append(&count, &capacity, &array, one, 1);
    EXPECT_EQ(count, 1);
    // Room for one name and the terminator.
    EXPECT_EQ(capacity, 2);
    EXPECT_EQ(array[1].name, nullptr);

    // Five entries for four names: the zeroed last one is the terminator that a count of -1 relies
    // on. From its address on, the batch is an empty list, which is used below.
    glob_entry batch[5] = {};
    for (int i = 0; i < 4; ++i) batch[i].name = chk_strdup(("n" + std::to_string(i)).c_str());
    wild_list_append(&count, &capacity, &array, batch, -1);
    EXPECT_EQ(count, 5);
    // Five names and a terminator do not fit in 2, so the capacity grows to 14, more than is
    // needed at once.
    EXPECT_EQ(capacity, 2 + 2 * 4 + 4);
    wild_list_append(&count, &capacity, &array, nullptr, -1);
    wild_list_append(&count, &capacity, &array, batch + 4, -1);  // empty list
    EXPECT_EQ(count, 5);
    EXPECT_EQ(take_list(array), (Names{"first", "n0", "n1", "n2", "n3"}));
}

TEST(WildDollarSubstitute, ReplacesReferencesByTheirValues) {
    setenv("HOME", kHome, 1);
    setenv("_X", "under", 1);
    setenv("KVTEST_A1", "value", 1);
    unsetenv("KVTEST_NO_SUCH_VARIABLE");
    // A name starts with a letter or "_" and may go on with digits, so "$KVTEST_A1.txt" ends its
    // name at the dot and "a$1" holds no reference. A backslash before "$" is dropped and the "$"
    // stays as text.
    const struct {
        const char *text;
        std::string expected;
    } cases[] = {
        {"x$HOME/y", std::string("x") + kHome + "/y"},
        {"$KVTEST_NO_SUCH_VARIABLE/y", "/y"},
        {"\\$HOME", "$HOME"},
        {"a\\$HOME/b", "a$HOME/b"},
        {"$_X", "under"},
        {"$KVTEST_A1.txt", "value.txt"},
        {"$KVTEST_A1$KVTEST_A1", "valuevalue"},
        {"a$1", "a$1"},
        {"a$", "a$"},
        {"${HOME}", "${HOME}"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(take(wild_dollar_substitute(c.text)), c.expected) << c.text;
}

TEST(WildDollarSubstitute, CutsVariableNamesAt254Bytes) {
    const std::string name(254, 'V');
    setenv(name.c_str(), "long", 1);
    EXPECT_EQ(take(wild_dollar_substitute(("<$" + name + ">").c_str())), "<long>");
    // Bytes beyond the 254th belong to the reference but are not looked up.
    EXPECT_EQ(take(wild_dollar_substitute(("<$" + name + "WW>").c_str())), "<long>");
    unsetenv(name.c_str());
}

TEST(AllocationFailures, GiveNullOrACompleteResultNeverATruncatedOne) {
    setenv("HOME", kHome, 1);
    // A value of 300 bytes makes the result far longer than its text, so room sized by the text
    // alone would not do.
    setenv("KVTEST_LONG", std::string(300, 'L').c_str(), 1);
    const std::string text = "a$KVTEST_LONG/b$HOME/c\\$HOME";
    // The results to compare with are made before any allocation is set to fail.
    const std::string substituted = take(wild_dollar_substitute(text.c_str()));
    const std::string expanded = take(simplify_and_expand_filename("$HOME/a/../tools/"));
    ASSERT_EQ(expanded, std::string(kHome) + "/tools");
    for (bool sticky : {true, false}) {
        // Each round moves the point of failure on by one, to reach the different allocations
        // inside the two calls.
        for (int n = 0; n < 30; ++n) {
            chk_test_fail_after(n, sticky);
            char *s = wild_dollar_substitute(text.c_str());
            char *e = simplify_and_expand_filename("$HOME/a/../tools/");
            // Ends the failures before the checks, which allocate strings of their own.
            chk_test_fail_after(-1);
            if (s) {
                EXPECT_EQ(std::string(s), substituted) << n;
            }
            // When globbing gives nothing the typed name comes back as it is.
            if (e) {
                EXPECT_TRUE(std::string(e) == expanded || std::string(e) == "$HOME/a/../tools/") << e;
            }
            // Either pointer may be null here, after a call that failed.
            chk_free(s);
            chk_free(e);
        }
    }
    unsetenv("KVTEST_LONG");
}
