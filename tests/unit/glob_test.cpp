/*
 * Runs the wildcard expansion against small directory trees and compares the names it returns,
 * their order and their number. glob_names turns the returned entry list into strings and frees
 * it, and GlobFixture builds the tree that many of the tests share. Other tests call
 * glob_collect_dirs directly and take over the path pointers it gathers, or check the small
 * helpers for stat, limits and delimiters. The limits and wild_lstat are process-wide variables,
 * so a test that changes them has to put them back.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/filename/filename.hpp"
#include "lib/wild/wild.hpp"
#include "support/scoped_chdir.hpp"
#include "support/tempdir.hpp"

using namespace kv;
using Names = std::vector<std::string>;

namespace {

using kvtest::ScopedChdir;

// Restores the process-wide limits after a test.
class ScopedLimits {
  public:
    ScopedLimits() : count_(wild_limit_max_count), timeout_(wild_limit_timeout) {}
    // Being a destructor, this also runs when a failed ASSERT leaves the test early.
    ~ScopedLimits() {
        wild_limit_max_count = count_;
        wild_limit_timeout = timeout_;
    }

  private:
    int count_, timeout_;
};

Names glob_names(const std::string &pattern, int flags) {
    glob_entry *list = glob_filenames(pattern.c_str(), flags);
    Names names;
    // Null and an empty list are different results, so null gets a name of its own that no
    // expected list contains.
    if (!list) return {"<null>"};
    // The list has no count: an entry with a null name ends it. The names are copied because the
    // list is freed before they are compared.
    for (glob_entry *e = list; e->name; ++e) names.push_back(e->name);
    glob_free_list(list);
    return names;
}

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// ASSERT_EQ returns without a value, so it needs a void function. A failure leaves only make_dir,
// and the caller goes on.
void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// root: a.c b.c B.h x .hidden.c sub/ (x y.c deep/ (x)) zdir/ (x) link -> sub
class GlobFixture : public ::testing::Test {
  protected:
    // Parents come before what lies in them, since mkdir does not create missing levels.
    void SetUp() override {
        for (const char *f : {"a.c", "b.c", "B.h", "x", ".hidden.c"}) kvtest::write_file(dir / f, "");
        make_dir(dir / "sub");
        make_dir(dir / "sub/deep");
        make_dir(dir / "zdir");
        for (const char *f : {"sub/x", "sub/y.c", "sub/deep/x", "zdir/x"}) kvtest::write_file(dir / f, "");
        // The target is relative to the directory that holds the link, so it resolves whatever the
        // working directory is.
        ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
    }
    std::string at(const std::string &name) const { return dir / name; }
    kvtest::TempDir dir;
};

}  // namespace

TEST(GlobFilenames, CommandsEmptyPatternsAndTheRoot) {
    // A leading "|" or "!" marks a command, which comes back whole: the "*" in it is not expanded.
    EXPECT_EQ(glob_names("|cmd a*", WILD_FILES), Names{"|cmd a*"});
    EXPECT_EQ(glob_names("!cmd", 0), Names{"!cmd"});
    // An empty pattern gives a list with no entries, not null, which glob_names would show as
    // "<null>".
    EXPECT_EQ(glob_names("", WILD_FILES | WILD_DIRS), Names{});

    // The root is kept although no type flag is set, and unlike a missing name it comes with its
    // status filled in.
    glob_entry *root = glob_filenames("/", 0);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root[0].name, nullptr);
    EXPECT_STREQ(root[0].name, "/");
    EXPECT_TRUE(S_ISDIR(root[0].status.st_mode));
    EXPECT_EQ(root[1].name, nullptr);
    glob_free_list(root);
}

TEST(GlobFilenames, NamesWithoutWildcardsAreKeptEvenWhenMissing) {
    glob_entry *list = glob_filenames("/no/such/file", WILD_FILES);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0].name, nullptr);
    EXPECT_STREQ(list[0].name, "/no/such/file");
    // A missing file is told from an existing one by its status, which is zero throughout.
    const struct stat zero {};
    EXPECT_EQ(std::memcmp(&list[0].status, &zero, sizeof zero), 0);
    EXPECT_EQ(list[1].name, nullptr);
    glob_free_list(list);

    // Runs of slashes shrink to one and a trailing slash is dropped, even where no wildcard is
    // present.
    EXPECT_EQ(glob_names("a//b", 0), Names{"a/b"});
    EXPECT_EQ(glob_names("a/b/", 0), Names{"a/b"});
    EXPECT_EQ(glob_names("//a", 0), Names{"/a"});
}

TEST(GlobFilenames, DollarComponentsTakeTheVariablesValue) {
    setenv("KVTEST_GLOB_DIR", "/some/where", 1);
    unsetenv("KVTEST_NO_SUCH_VARIABLE");
    EXPECT_EQ(glob_names("$KVTEST_GLOB_DIR/x", 0), Names{"/some/where/x"});
    // An unset variable leaves the component as written instead of making it empty, and a "$"
    // after other characters, as in the next case, is not expanded.
    EXPECT_EQ(glob_names("$KVTEST_NO_SUCH_VARIABLE/x", 0), Names{"$KVTEST_NO_SUCH_VARIABLE/x"});
    EXPECT_EQ(glob_names("a$KVTEST_GLOB_DIR/x", 0), Names{"a$KVTEST_GLOB_DIR/x"});
}

TEST_F(GlobFixture, TypeFiltersDecideWhatAWildcardResultKeeps) {
    // With neither type flag a wildcard keeps nothing, whereas a name without wildcards passes
    // with flags 0.
    EXPECT_EQ(glob_names(at("*"), 0), Names{});
    // The status is taken through the link, so "link" counts as a directory here.
    EXPECT_EQ(glob_names(at("*"), WILD_DIRS), (Names{at("link"), at("sub"), at("zdir")}));
    EXPECT_EQ(glob_names(at("*"), WILD_FILES), (Names{at("B.h"), at("a.c"), at("b.c"), at("x")}));
    EXPECT_EQ(glob_names(at("*"), WILD_FILES | WILD_DIRS),
              (Names{at("B.h"), at("a.c"), at("b.c"), at("link"), at("sub"), at("x"), at("zdir")}));
    // With WILD_LSTAT a link to a directory is not a directory.
    EXPECT_EQ(glob_names(at("*"), WILD_DIRS | WILD_LSTAT), (Names{at("sub"), at("zdir")}));
}

TEST_F(GlobFixture, RelativePatternsGiveBareNames) {
    ScopedChdir in(dir.path());
    EXPECT_EQ(glob_names("*.c", WILD_FILES), (Names{"a.c", "b.c"}));
    EXPECT_EQ(glob_names("*.C", WILD_FILES | WILD_NOCASE), (Names{"a.c", "b.c"}));
    // The alternatives are sorted as one list: "B.h" comes first because capitals precede small
    // letters in byte order, although "c" is named first.
    EXPECT_EQ(glob_names("*.{c,h}", WILD_FILES), (Names{"B.h", "a.c", "b.c"}));
    EXPECT_EQ(glob_names("sub/*", WILD_FILES), (Names{"sub/x", "sub/y.c"}));
    // The leading "./" is part of the pattern's text and is carried into the results.
    EXPECT_EQ(glob_names("./s?b/[xy]*", WILD_FILES), (Names{"./sub/x", "./sub/y.c"}));
}

TEST_F(GlobFixture, WildcardInTheMiddleSearchesEveryMatchingDirectory) {
    ScopedChdir in(dir.path());
    // "x" of the working directory is not below any directory.
    EXPECT_EQ(glob_names(at("*/x"), WILD_FILES), (Names{at("link/x"), at("sub/x"), at("zdir/x")}));
    // One "*" stands for exactly one level, so sub/deep/x is missing, while link/x is reached
    // through the link.
    EXPECT_EQ(glob_names("*/x", WILD_FILES), (Names{"link/x", "sub/x", "zdir/x"}));
    // No directory matches: nothing is left to look into.
    EXPECT_EQ(glob_names("nomatch*/x", WILD_FILES), Names{});
    EXPECT_EQ(glob_names(at("nomatch*/x"), WILD_FILES), Names{});
}

TEST_F(GlobFixture, HiddenNamesNeedWildHidden) {
    ScopedChdir in(dir.path());
    const Names plain = glob_names("*", WILD_FILES | WILD_DIRS);
    for (const auto &name : plain) EXPECT_NE(name[0], '.') << name;
    const Names hidden = glob_names("*", WILD_FILES | WILD_DIRS | WILD_HIDDEN);
    // The flag also lets "." and ".." through, as they are directories whose names begin with a
    // dot.
    EXPECT_EQ(hidden, (Names{".", "..", ".hidden.c", "B.h", "a.c", "b.c", "link", "sub", "x", "zdir"}));
    EXPECT_EQ(glob_names("*.c", WILD_FILES | WILD_HIDDEN), (Names{".hidden.c", "a.c", "b.c"}));
}

TEST_F(GlobFixture, AllDirsAddsEveryDirectory) {
    ScopedChdir in(dir.path());
    // The added directories need not match "*.c", but files still must: "x" and "B.h" stay out.
    EXPECT_EQ(glob_names("*.c", WILD_ALL_DIRS | WILD_FILES | WILD_DIRS), (Names{"a.c", "b.c", "link", "sub", "zdir"}));
    // B.h matches the pattern yet is dropped, because WILD_FILES is not set.
    EXPECT_EQ(glob_names(at("*.h"), WILD_ALL_DIRS | WILD_DIRS), (Names{at("link"), at("sub"), at("zdir")}));
}

TEST_F(GlobFixture, SortOrderFollowsTheFlags) {
    ScopedChdir in(dir.path());
    // Directories form the first group, and each group is in byte order by itself.
    EXPECT_EQ(glob_names("*", WILD_FILES | WILD_DIRS | WILD_DIRS_FIRST),
              (Names{"link", "sub", "zdir", "B.h", "a.c", "b.c", "x"}));
    // Ignoring case, "B.h" compares as "b.h" and so moves behind "b.c".
    EXPECT_EQ(glob_names("*", WILD_FILES | WILD_SORT_NOCASE), (Names{"a.c", "b.c", "B.h", "x"}));

    // The order of an unsorted directory depends on the file system, so the expected list is read
    // from the directory itself.
    Names read_order;
    DIR *d = opendir(".");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') read_order.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(glob_names("*", WILD_FILES | WILD_DIRS | WILD_NOSORT), read_order);
}

TEST_F(GlobFixture, DoubleStarAddsEveryDirectoryBelowWithoutFollowingLinks) {
    // The base itself is among the results. "link" is absent, although the plain "*" above lists
    // it as a directory.
    EXPECT_EQ(glob_names(at("**"), WILD_DIRS), (Names{dir.path(), at("sub"), at("sub/deep"), at("zdir")}));

    // Unsorted: the base, then the walk in pre-order.
    const Names walk = glob_names(at("**"), WILD_DIRS | WILD_NOSORT);
    ASSERT_EQ(walk.size(), 4u);
    EXPECT_EQ(walk[0], dir.path());
    const auto sub = std::find(walk.begin(), walk.end(), at("sub"));
    const auto deep = std::find(walk.begin(), walk.end(), at("sub/deep"));
    ASSERT_NE(sub, walk.end());
    ASSERT_NE(deep, walk.end());
    // sub/deep is the only directory below sub, so in pre-order it must come directly after it.
    EXPECT_EQ(deep, sub + 1);

    // "**" also stands for no level at all.
    EXPECT_EQ(glob_names(at("**/x"), WILD_FILES), (Names{at("sub/deep/x"), at("sub/x"), at("x"), at("zdir/x")}));
    EXPECT_EQ(glob_names(at("**/*.c"), WILD_FILES), (Names{at("a.c"), at("b.c"), at("sub/y.c")}));
}

TEST_F(GlobFixture, DoubleStarWithARelativeBaseGivesAbsoluteNames) {
    ScopedChdir in(dir.path());
    // The base keeps the form it was given in while the directories found below it become
    // absolute. "/" sorts before "s", so the absolute name comes first.
    EXPECT_EQ(glob_names("sub/**", WILD_DIRS), (Names{at("sub/deep"), "sub"}));
}

TEST_F(GlobFixture, AllocationFailuresGiveAShorterListOrNullButNeverBreak) {
    const std::string pattern = at("**/*.c");
    const int flags = WILD_FILES | WILD_DIRS | WILD_ALL_DIRS;
    const Names complete = glob_names(pattern, flags);
    // Three files (a.c, b.c, sub/y.c) and, through WILD_ALL_DIRS, four directories (link, sub,
    // zdir, sub/deep).
    ASSERT_EQ(complete.size(), 7u);
    for (bool sticky : {true, false}) {
        // Moves the failure point through the first 80 values, so that different allocations of
        // the same search are hit.
        for (int n = 0; n < 80; ++n) {
            chk_test_fail_after(n, sticky);
            glob_entry *list = glob_filenames(pattern.c_str(), flags);
            // Switched off before the result is looked at, so the injected failure stays within
            // the search.
            chk_test_fail_after(-1);
            if (!list) continue;
            // A partial list may lack names, but a name that is cut off or wrongly joined would
            // not be found in the complete one.
            for (glob_entry *e = list; e->name; ++e)
                EXPECT_NE(std::find(complete.begin(), complete.end(), e->name), complete.end()) << e->name;
            glob_free_list(list);
        }
    }
}

TEST(GlobCollectDirs, FindsEveryDirectoryWhateverTheLinkCounts) {
    kvtest::TempDir dir;
    // Directories without subdirectories (link count 2 on most file systems)
    // and directories with many must all be walked to the bottom.
    for (const char *d : {"a", "a/b", "a/b/c", "a/b/c/d", "e", "e/f", "e/g", "e/g/h", "i"})
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0) << d;
    // Points back to the top of the tree: a walk that followed it would go round without end.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "e/loop").c_str()), 0);
    kvtest::write_file(dir / "a/b/c/d/file", "");

    dstr collector;
    dstr_init(&collector, 32);
    // A null last argument means no selection: the directories below the base are collected, but
    // not the base itself.
    ASSERT_EQ(glob_collect_dirs(&collector, dir.path().c_str(), 0, 0, nullptr), 1);
    Names found;
    char **paths = reinterpret_cast<char **>(collector.dl_buf);
    // The buffer is used as an array of char pointers and dl_len counts bytes, so it is divided by
    // the pointer size. Each path is a separate allocation that the caller frees before the
    // buffer.
    for (int i = 0; i < collector.dl_len / static_cast<int>(sizeof(char *)); ++i) {
        found.push_back(paths[i]);
        chk_free(paths[i]);
    }
    dstr_free(&collector);
    EXPECT_EQ(sorted(found), sorted({dir / "a", dir / "a/b", dir / "a/b/c", dir / "a/b/c/d", dir / "e", dir / "e/f",
                                     dir / "e/g", dir / "e/g/h", dir / "i"}));
    // Pre-order: every directory comes after its parent, and a parent's
    // subtree is contiguous.
    const auto pos = [&](const std::string &d) { return std::find(found.begin(), found.end(), dir / d) - found.begin(); };
    EXPECT_EQ(pos("a/b"), pos("a") + 1);
    // a, a/b, a/b/c and a/b/c/d stand next to each other, which puts the last one three places
    // after the first.
    EXPECT_EQ(pos("a/b/c/d"), pos("a") + 3);
    // This global changes how wild_stat treats links, so the walk must not leave it set.
    EXPECT_EQ(wild_lstat, 0);

    dstr other;
    dstr_init(&other, 32);
    // A base that is a plain file or does not exist gives 0 and adds nothing to the collector.
    EXPECT_EQ(glob_collect_dirs(&other, (dir / "a/b/c/d/file").c_str(), 0, 0, nullptr), 0);
    EXPECT_EQ(glob_collect_dirs(&other, (dir / "missing").c_str(), 0, 0, nullptr), 0);
    EXPECT_EQ(other.dl_len, 0);
    dstr_free(&other);
}

TEST(GlobCollectDirs, APlainRestSelectsButStillWalks) {
    kvtest::TempDir dir;
    for (const char *d : {"a", "a/b", "c"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    kvtest::write_file(dir / "a/b/target", "");
    kvtest::write_file(dir / "c/target", "");
    ScopedChdir in(dir.path());
    dstr collector;
    dstr_init(&collector, 32);
    // Only directories that contain "target" are collected. "a" has none, yet the walk must still
    // pass through it to reach a/b.
    ASSERT_EQ(glob_collect_dirs(&collector, ".", 0, 0, "target"), 1);
    Names found;
    char **paths = reinterpret_cast<char **>(collector.dl_buf);
    for (int i = 0; i < collector.dl_len / static_cast<int>(sizeof(char *)); ++i) {
        found.push_back(paths[i]);
        chk_free(paths[i]);
    }
    dstr_free(&collector);
    // Names are the working directory, the directory as given, and the path.
    EXPECT_EQ(sorted(found), sorted({dir.path() + "/./a/b", dir.path() + "/./c"}));
}

TEST(GlobLimits, MaxCountKeepsTheMatchThatCrossedIt) {
    kvtest::TempDir dir;
    for (int i = 0; i < 10; ++i) kvtest::write_file(dir / ("f" + std::to_string(i)), "");
    ScopedChdir in(dir.path());
    ScopedLimits limits;
    wild_limit_max_count = 3;
    // The search stops once the count exceeds 3, and the fourth match that tells it so is kept.
    EXPECT_EQ(glob_names("*", WILD_FILES).size(), 4u);
    // Zero means no limit.
    wild_limit_max_count = 0;
    EXPECT_EQ(glob_names("*", WILD_FILES).size(), 10u);
}

TEST(GlobLimits, ACutShortComponentDropsTheDirectoriesItDidNotFinish) {
    kvtest::TempDir dir;
    for (const char *d : {"d1", "d2", "d3"}) {
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
        for (const char *f : {"f1", "f2", "f3"}) kvtest::write_file(dir / d + "/" + f, "");
    }
    ScopedLimits limits;
    // With a limit of 2 each component yields three matches before it is cut.
    wild_limit_max_count = 2;
    // The first "*" is cut after three directories, the second after three
    // files of the first directory searched: only files can remain, no
    // directory that was merely waiting to be searched.
    const Names names = glob_names(dir / "*/*", WILD_FILES | WILD_DIRS);
    EXPECT_EQ(names.size(), 3u);
    for (const auto &name : names) {
        EXPECT_EQ(name.rfind(dir.path(), 0), 0u) << name;
        // The two characters before the last are tested: ".../d1/f2" gives "/f", while a directory
        // such as ".../d1" would give "/d".
        EXPECT_EQ(name.substr(name.size() - 3, 2), "/f") << name;
    }
}

TEST(WildInit, ReadsTheLimitsFromTheEnvironment) {
    ScopedLimits limits;
    setenv("KV_WILD_LIMIT_TIMEOUT", "7", 1);
    setenv("KV_WILD_LIMIT_MAX_COUNT", "junk", 1);
    wild_init();
    EXPECT_EQ(wild_limit_timeout, 7);
    // Text that is no number ends up as 0, the value for no limit.
    EXPECT_EQ(wild_limit_max_count, 0);
    unsetenv("KV_WILD_LIMIT_TIMEOUT");
    setenv("KV_WILD_LIMIT_MAX_COUNT", "12", 1);
    wild_init();
    // An unset variable leaves the limit as it was, so the 7 from the first call survives the
    // second.
    EXPECT_EQ(wild_limit_timeout, 7);
    EXPECT_EQ(wild_limit_max_count, 12);
    unsetenv("KV_WILD_LIMIT_MAX_COUNT");
}

TEST(WildStat, FollowsLinksUnlessAskedNotTo) {
    kvtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", (dir / "l").c_str()), 0);
    struct stat status;
    ASSERT_EQ(wild_stat((dir / "l").c_str(), &status, 0), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    ASSERT_EQ(wild_stat((dir / "l").c_str(), &status, WILD_LSTAT), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    // The global has the same effect as the WILD_LSTAT flag, even for a call that passes no flags.
    wild_lstat = 1;
    ASSERT_EQ(wild_stat((dir / "l").c_str(), &status, 0), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    // Later searches that expect links to be followed would otherwise see links instead of
    // directories.
    wild_lstat = 0;
}

TEST(SkipExtraDelims, PointsAtTheLastOfALeadingRun) {
    const char *a = "//a";
    // The pointers are compared, not the text: the result must point into the given string. One
    // slash of the run is kept.
    EXPECT_EQ(skip_extra_delims(a), a + 1);
    const char *b = "////b";
    EXPECT_EQ(skip_extra_delims(b), b + 3);
    const char *c = "/c";
    EXPECT_EQ(skip_extra_delims(c), c);
    const char *d = "d//";
    // The slashes at the end are not a leading run, so the pointer comes back unchanged.
    EXPECT_EQ(skip_extra_delims(d), d);
    const char *e = "";
    EXPECT_EQ(skip_extra_delims(e), e);
}
