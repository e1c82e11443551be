/*
 * Checks the filename functions against string tables and against real directories, files, links
 * and environment variables. Much of what is tested keeps state for the whole process: the cached
 * working directory, the cached home directory, the resume position of the path splitter and the
 * allocation failure counter. The fixtures and scope guards therefore clear or restore that state,
 * and a test that changes HOME or moves by a bare chdir must drop the matching cache before it can
 * expect a new answer. Strings returned on the heap belong to the caller and are turned into
 * std::string and released by the take helpers. The later fixtures build on the working directory
 * one, adding a small directory tree and then control over modification times.
 */
#include "lib/filename/filename.hpp"
#include "lib/filename/filename_compat.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "lib/filename/filename_testing.hpp"
#include "lib/filename/user_database.hpp"
#include "support/take.hpp"
#include "support/scratch_dir.hpp"
#include "support/tempdir.hpp"

using namespace kv;
using kvtest::TempDir;

namespace {

using kvtest::take;

// Takes ownership of the string and releases it after copying. Null becomes nullopt, so a test can
// tell "nothing found" from an empty string.
std::optional<std::string> take_optional(char *made) {
    if (!made) return std::nullopt;
    std::string text = made;
    chk_free(made);
    return text;
}

// Sets (or with null unsets) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        // Copied before the variable is changed, because setenv and unsetenv may invalidate the
        // text getenv points to.
        if (old) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before is unset again, not left empty. Nested guards for one name
    // unwind in reverse order, so the outermost one puts back the value from before the test.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Puts the process back into its working directory, and the module's
// caches back to empty, whatever the test did.
class WorkingDirectoryTest : public testing::Test {
  protected:
    // The caches outlive a single test, so an answer left by an earlier one has to go before the
    // body runs.
    void SetUp() override {
        get_cwd_changed_directory();
        filename_test_forget_home_dir();
    }
    // Guards local to the test body are already destroyed here, so the next lookup reads the
    // restored HOME.
    void TearDown() override { filename_test_forget_home_dir(); }
    // Moves and drops the cached directory in one step; tests that want a stale cache call chdir
    // themselves. A failed ASSERT leaves only this helper, and the calling test carries on.
    void enter(const std::string &directory) {
        ASSERT_EQ(::chdir(directory.c_str()), 0) << directory;
        get_cwd_changed_directory();
    }

  private:
    // A base class member, so it is constructed before the TempDir of a derived fixture and
    // destroyed after it.
    kvtest::WorkingDirectoryGuard guard_;
};

// Fails if the path already exists, so each name can be made once unless it is removed in between.
// A relative path is created below the current directory.
void make_dir(const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// The mode is set by a separate chmod because the umask does not affect that call; the permission
// tests need exact bits such as 0311 or 0655.
void make_file(const std::string &path, mode_t mode) {
    kvtest::write_file(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// ---------------------------------------------------------------- syntax

TEST(FilenameSyntax, DelimiterSeparatorAndAbsoluteNames) {
    EXPECT_STREQ(filename_delimiter(), "/");
    // Compares pointers, not text: the function hands out the variable itself, which another test
    // replaces.
    EXPECT_EQ(filename_delimiter(), wild_filename_delimiter);
    EXPECT_STREQ(filename_path_delimiter(), ":");
    EXPECT_EQ(filename_is_delim('/'), 1);
    EXPECT_EQ(filename_is_delim('\\'), 0);
    EXPECT_EQ(filename_is_delim(':'), 0);
    EXPECT_EQ(filename_is_delim(0), 0);
    EXPECT_EQ(is_absolute("/usr"), 1);
    EXPECT_EQ(is_absolute("usr/bin"), 0);
    EXPECT_EQ(is_absolute(""), 0);
    EXPECT_EQ(is_absolute("\\x"), 0);
    // Case counts and plain character order decides: 'A' (65) sorts before 'a' (97), and a prefix
    // sorts before the longer name.
    EXPECT_LT(filename_strcmp("A", "a"), 0);
    EXPECT_EQ(filename_strcmp("a/b", "a/b"), 0);
    EXPECT_GT(filename_strcmp("ab", "a"), 0);
}

TEST(FilenameJoin, JoinTable) {
    struct Case {
        const char *directory;
        const char *name;
        const char *expected;
    };
    // An empty side or an absolute second name yields a plain copy of the other or second side,
    // quotes included. Otherwise one delimiter is put between the two unless the first already
    // ends in one; a trailing backslash counts here, although filename_is_delim rejects it. Quotes
    // are then normalised over the joined text: "my dir" with we"ird loses its inner quote and
    // gains a surrounding pair, because the result holds both a quote and a blank.
    const Case cases[] = {
        {"a", "b", "a/b"},
        {"a/", "b", "a/b"},
        {"a\\", "b", "a\\b"},
        {"a", "", "a"},
        {"", "b", "b"},
        {"/a", "/b", "/b"},
        {"/", "etc", "/etc"},
        // Quotes gathered into one pair around a name that holds a blank.
        {"my dir", "x", "my dir/x"},
        {"my dir", "we\"ird", "\"my dir/weird\""},
        {"my dir", "\"x\"", "\"my dir/x\""},
        // A quote without a blank is only dropped.
        {"dir", "a\"b", "dir/ab"},
        // Copies of one side are not normalised.
        {"", "a \"b", "a \"b"},
        {"my dir", "/x \"y", "/x \"y"},
        {"my \"dir", "", "my \"dir"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(filename_append_filename(c.directory, c.name)), c.expected)
            << c.directory << " + " << c.name;
}

TEST(FilenameJoin, QuoteNormalisationTable) {
    struct Case {
        const char *text;
        const char *expected;
    };
    // Quotes are all removed first, and one pair is put back only if the text had a quote and also
    // holds a blank. So a "b" comes back quoted as a whole, a"b becomes ab, and a b without quotes
    // is left alone.
    const Case cases[] = {
        {"", ""},           {"a b", "a b"},         {"a\"b", "ab"},   {"\"", ""},
        {"a \"b\"", "\"a b\""}, {"\" \"", "\" \""}, {"\"\"\"", ""}, {"plain", "plain"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(string_normalize_quotes(c.text)), c.expected) << c.text;
}

TEST(FilenameJoin, JoinUsesTheProcessWideJoiner) {
    const char *saved = wild_filename_delimiter;
    wild_filename_delimiter = "/./";
    // EXPECT, unlike ASSERT, does not return on failure, so the line that restores the shared
    // delimiter is still reached.
    EXPECT_EQ(take(filename_append_filename("a", "b")), "a/./b");
    wild_filename_delimiter = saved;
}

TEST(FilenameJoin, AllocationFailureGivesNull) {
    testing::internal::CaptureStdout();
    // Step 0 fails the first allocation and step 1 the second. The input holds a blank and a quote
    // so that the join also has quote work to do, and a failure at either point has to surface as
    // null.
    for (int step = 0; step < 2; ++step) {
        chk_test_fail_after(step);
        EXPECT_EQ(filename_append_filename("my dir", "a\"b"), nullptr) << step;
    }
    chk_test_fail_after(0);
    EXPECT_EQ(string_normalize_quotes("x"), nullptr);
    // Switches the injected failure off; left armed, it would hit allocations in later tests.
    chk_test_fail_after(-1);
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------- searches

TEST(FilenameSearch, ExtensionTable) {
    struct Case {
        const char *name;
        const char *expected;
    };
    // The extension is what follows the last dot of the last component. "x." therefore has an
    // empty extension while "noext" has none, and "dir.d/file" and "a.b/" have none because their
    // dots lie before the last delimiter.
    const Case cases[] = {
        {"a.tar.gz", "gz"}, {"dir.d/file", nullptr}, {"x.", ""},  {".profile", "profile"},
        {"", nullptr},      {"noext", nullptr},      {"a/.b", "b"}, {"a.b/", nullptr},
    };
    for (const auto &c : cases) {
        const char *found = filename_extension(c.name);
        if (c.expected) {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_STREQ(found, c.expected) << c.name;
            // Shows that the answer points just behind a dot in the name itself, which an empty
            // extension could not prove by its text alone.
            EXPECT_EQ(found[-1], '.') << c.name;
        } else {
            EXPECT_EQ(found, nullptr) << c.name;
        }
    }
}

TEST(FilenameSearch, NthComponentTables) {
    struct Case {
        const char *name;
        int n;
        int first;  // offset of the answer, -1 for none
        int last;
    };
    // Offsets are those of delimiters, counted from the left for first and from the right for
    // last. In "a/b/c" they sit at 1 and 3, so n=2 gives 3 from the left and 1 from the right. An
    // n of zero or less acts like 1, and an n beyond the number of delimiters gives null.
    const Case cases[] = {
        {"a/b/c", 1, 1, 3},  {"a/b/c", 2, 3, 1},  {"a/b/c", 3, -1, -1}, {"a/b/c", 0, 1, 3},
        {"a/b/c", -5, 1, 3}, {"", 1, -1, -1},     {"abc", 1, -1, -1},   {"/x/", 1, 0, 2},
        {"/x/", 2, 2, 0},    {"//", 2, 1, 0},
    };
    for (const auto &c : cases) {
        const char *first = filename_nth_first_component(c.name, c.n);
        const char *last = filename_nth_last_component(c.name, c.n);
        EXPECT_EQ(first ? first - c.name : -1, c.first) << c.name << " n=" << c.n;
        EXPECT_EQ(last ? last - c.name : -1, c.last) << c.name << " n=" << c.n;
    }
    const char *name = "a/b/c";
    EXPECT_EQ(filename_first_component(name), name + 1);
    EXPECT_EQ(filename_last_component(name), name + 3);
    EXPECT_EQ(filename_first_component("abc"), nullptr);
    EXPECT_EQ(filename_last_component("abc"), nullptr);
    char writable[] = "x/y";
    EXPECT_EQ(filename_last_component(writable), writable + 1);
}

TEST(FilenameSearch, PathEntriesKeepEmptyOnes) {
    struct Case {
        const char *list;
        std::vector<std::string> entries;
    };
    // A list with k delimiters has k+1 entries: "a::b" has two and gives three, and the empty list
    // still gives one empty entry. The executable search relies on this, since an empty entry
    // there means the current directory.
    const Case cases[] = {
        {"a::b", {"a", "", "b"}}, {"a:", {"a", ""}}, {"", {""}}, {":", {"", ""}}, {"/bin", {"/bin"}},
    };
    for (const auto &c : cases) {
        // The splitter takes a writable buffer, so it gets a copy instead of the string literal.
        std::string list = c.list;
        std::vector<std::string> entries;
        // The first call passes the text and later ones pass null to resume from a position kept
        // between calls, so two splits cannot be interleaved.
        for (char *entry = next_path_entry(list.data(), ':'); entry; entry = next_path_entry(nullptr, ':'))
            entries.push_back(entry);
        EXPECT_EQ(entries, c.entries) << c.list;
        // Once the entries run out, further calls keep giving null.
        EXPECT_EQ(next_path_entry(nullptr, ':'), nullptr) << c.list;
    }
}

// ---------------------------------------------------------- other hosts

TEST(FilenameOtherHosts, AreNoOpsHere) {
    // A writable array, since these functions take the name for change in place. It mixes both
    // slashes so that a conversion in either direction would show.
    char name[] = "a\\b/c";
    EXPECT_EQ(forwardslash_to_back(name), name);
    EXPECT_EQ(backslash_to_fwd(name), name);
    EXPECT_EQ(filename_normalize(name), name);
    monocase_filename(name);
    EXPECT_STREQ(name, "a\\b/c");
    EXPECT_EQ(filename_skip_drive(name), name);
    EXPECT_EQ(filename_skip_unc(name), name);
    EXPECT_EQ(filename_get_drive("c:x"), 0);
    EXPECT_EQ(is_unc_filename("//host/share"), 0);
    // Unlike the calls above, this pair returns a new string even though nothing is converted, and
    // the caller must release it.
    char *copy = filename_long_to_short(name);
    EXPECT_NE(copy, name);
    EXPECT_EQ(take(copy), name);
    EXPECT_EQ(take(filename_short_to_long(name)), name);

    // Passing -1 only asks for the current setting; other values store it and return it. The last
    // call puts back the 0 found at the start, as the setting persists between calls.
    EXPECT_EQ(filename_monocase_enable(-1), 0);
    EXPECT_EQ(filename_monocase_enable(3), 3);
    EXPECT_EQ(filename_monocase_enable(-1), 3);
    EXPECT_EQ(filename_monocase_enable(0), 0);
}

// ---------------------------------------------------- working directory

using GetCwd = WorkingDirectoryTest;

TEST_F(GetCwd, IsCachedUntilInvalidated) {
    TempDir dir;
    make_dir(dir / "one");
    enter(dir / "one");
    const char *first = get_cwd();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), dir / "one");
    // Pointer comparison: the second call returns the very same string.
    EXPECT_EQ(get_cwd(), first);

    // Moving without telling the module leaves the old answer.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(std::string(get_cwd()), dir / "one");
    get_cwd_changed_directory();
    EXPECT_EQ(std::string(get_cwd()), dir.path());
}

TEST_F(GetCwd, RemovedDirectoryIsNamedAsSuch) {
    TempDir dir;
    make_dir(dir / "gone");
    enter(dir / "gone");
    // The process is still inside the directory when it is removed, so its working directory no
    // longer has a name.
    ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
    const char *answer = get_cwd();
    EXPECT_STREQ(answer, "/DIRECTORY-REMOVED");

    // Cached: a real directory again is not seen before invalidation.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The placeholder is cached like a real answer, hence the same pointer even after moving to an
    // existing directory.
    EXPECT_EQ(get_cwd(), answer);
    EXPECT_STREQ(get_cwd(), "/DIRECTORY-REMOVED");
    get_cwd_changed_directory();
    EXPECT_EQ(std::string(get_cwd()), dir.path());
}

TEST_F(GetCwd, LongDirectoryNamesAreReadInFull) {
    TempDir dir;
    const std::string component(100, 'd');
    std::string deep = dir.path();
    enter(dir.path());
    // Each turn adds 101 characters (a slash and 100 letters), so the loop ends with a path of
    // 1501 to 1601 characters. Going down one level at a time keeps the names passed to mkdir and
    // chdir short.
    while (deep.size() <= 1500) {
        make_dir(component);
        ASSERT_EQ(::chdir(component.c_str()), 0);
        deep += "/" + component;
    }
    get_cwd_changed_directory();
    const char *answer = get_cwd();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), deep);
    // Relative names resolve against the real directory.
    make_file("prog", 0755);
    EXPECT_EQ(take(find_exec_path("", "./prog")), deep + "/prog");
}

TEST_F(GetCwd, AllocationFailureLeavesTheCacheEmpty) {
    TempDir dir;
    enter(dir.path());
    testing::internal::CaptureStdout();
    chk_test_fail_after(0);
    EXPECT_EQ(get_cwd(), nullptr);
    chk_test_fail_after(-1);
    testing::internal::GetCapturedStdout();
    // A failed lookup must not be remembered: the next call succeeds without an invalidation in
    // between.
    EXPECT_EQ(std::string(get_cwd()), dir.path());
}

// --------------------------------------------------------------- tilde

using TildeExpand = WorkingDirectoryTest;

TEST_F(TildeExpand, UsesHomeAndCachesIt) {
    ScopedEnv home("HOME", "/home/tester");
    // A bare tilde gains a trailing delimiter. An unknown user name, or a tilde that is not the
    // first character, leaves the text as it was.
    EXPECT_EQ(take(tilde_expand("~")), "/home/tester/");
    EXPECT_EQ(take(tilde_expand("~/bin")), "/home/tester/bin");
    EXPECT_EQ(take(tilde_expand("~nosuchuser-kv/x")), "~nosuchuser-kv/x");
    EXPECT_EQ(take(tilde_expand("~nosuchuser-kv")), "~nosuchuser-kv");
    EXPECT_EQ(take(tilde_expand("a~b")), "a~b");
    EXPECT_EQ(take(tilde_expand("")), "");

    // Read once per process: a later HOME is not seen.
    ScopedEnv moved("HOME", "/elsewhere");
    EXPECT_EQ(take(tilde_expand("~/x")), "/home/tester/x");
    filename_test_forget_home_dir();
    EXPECT_EQ(take(tilde_expand("~/x")), "/elsewhere/x");
}

TEST_F(TildeExpand, FallsBackToThePasswordEntry) {
    const struct passwd *entry = ::getpwuid(::getuid());
    if (!entry) GTEST_SKIP() << "no password entry for this user";
    // Copied at once, because a later password lookup may overwrite the entry getpwuid returned.
    const std::string own_home = entry->pw_dir;
    // An unset HOME and an empty one must both lead to the password entry. The cast gives both
    // list elements one type, without which the list could not be deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        ScopedEnv home("HOME", value);
        filename_test_forget_home_dir();
        EXPECT_EQ(take(tilde_expand("~/x")), own_home + "/x");
    }
}

TEST_F(TildeExpand, NamedUser) {
    const struct passwd *entry = ::getpwuid(::getuid());
    if (!entry) GTEST_SKIP() << "no password entry for this user";
    const std::string user = entry->pw_name;
    const std::string user_home = entry->pw_dir;
    // Set to a different place on purpose, so that a result built from HOME instead of the user's
    // entry would fail.
    ScopedEnv home("HOME", "/not-the-password-home");
    EXPECT_EQ(take(tilde_expand(("~" + user).c_str())), user_home + "/");
    EXPECT_EQ(take(tilde_expand(("~" + user + "/").c_str())), user_home + "/");
    EXPECT_EQ(take(tilde_expand(("~" + user + "/a/b").c_str())), user_home + "/a/b");
}

// The lookup that statically linked programs use instead of the name service.
TEST(UserDatabaseFile, FindsHomesByNameOrNumber) {
    TempDir dir;
    kvtest::write_file(dir / "passwd",
               "root:x:0:0:root:/root:/bin/sh\n"
               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
               "dup:x:1000:1000::/first:/bin/sh\n"
               "dup:x:1001:1001::/second:/bin/sh\n");
    struct Case {
        const char *name;
        uid_t uid;
        std::optional<std::string> home;
    };
    // Most named cases carry uid 0, which is root's number. If a failed name lookup fell back to
    // the number, "nob", "nobody2" and even the empty name would yield /root instead of nothing;
    // only a null name selects by number.
    const Case cases[] = {
        {"nobody", 0, "/nonexistent"},
        {"root", 12345, "/root"},           // a name wins over the number
        {nullptr, 65534, "/nonexistent"},
        {nullptr, 0, "/root"},
        {"dup", 0, "/first"},               // the first entry of a name counts
        {"nob", 0, std::nullopt},           // whole names only
        {"nobody2", 0, std::nullopt},
        {"", 0, std::nullopt},
        {nullptr, 4242, std::nullopt},
    };
    for (const Case &c : cases) {
        char *home = nullptr;
        bool found = user_home_directory_in_file((dir / "passwd").c_str(), c.name, c.uid, &home);
        EXPECT_EQ(found, c.home.has_value()) << (c.name ? c.name : "(uid)") << " " << c.uid;
        EXPECT_EQ(take_optional(home), c.home) << (c.name ? c.name : "(uid)") << " " << c.uid;
    }
    char *home = nullptr;
    // A file that cannot be opened counts as not found and leaves the output pointer null.
    EXPECT_FALSE(user_home_directory_in_file((dir / "missing").c_str(), "root", 0, &home));
    EXPECT_EQ(home, nullptr);
}

TEST_F(TildeExpand, AllocationFailureGivesNull) {
    ScopedEnv home("HOME", "/h");
    testing::internal::CaptureStdout();
    for (int step = 0; step < 3; ++step) {
        // Forgetting the home directory makes each step repeat the full lookup, so its allocations
        // are among those that can fail.
        filename_test_forget_home_dir();
        chk_test_fail_after(step);
        char *result = tilde_expand("~/x");
        chk_test_fail_after(-1);
        // A step may still succeed, but then the text has to be complete; a shortened path would
        // be an error.
        if (result) {
            EXPECT_STREQ(result, "/h/x") << step;
        }
        chk_free(result);
    }
    chk_test_fail_after(0);
    EXPECT_EQ(tilde_expand("~root/x"), nullptr);
    chk_test_fail_after(-1);
    testing::internal::GetCapturedStdout();
}

// ----------------------------------------------------- executable search

class ExecSearch : public WorkingDirectoryTest {
  protected:
    void SetUp() override {
        // The base must run first to clear the caches. Afterwards "first" is empty and only
        // "second" holds the program, so a search over both has to go past one entry.
        WorkingDirectoryTest::SetUp();
        make_dir(dir / "first");
        make_dir(dir / "second");
        make_file(dir / "second/prog", 0755);
    }
    std::optional<std::string> find(const std::string &search_path, const char *name) {
        return take_optional(find_exec_path(search_path.c_str(), name));
    }
    TempDir dir;
};

TEST_F(ExecSearch, NoSearchPathFindsNothing) {
    // A null search path finds nothing even for an absolute name, whereas an empty one, as used in
    // the next test, still allows names with a delimiter.
    EXPECT_EQ(find_exec_path(nullptr, "/bin/sh"), nullptr);
    EXPECT_EQ(find_exec_path(nullptr, "prog"), nullptr);
    EXPECT_EQ(find_exec_path2(nullptr, "/bin/sh", 1), nullptr);
}

TEST_F(ExecSearch, NamesWithADelimiter) {
    const std::string prog = dir / "second/prog";
    EXPECT_EQ(find("", prog.c_str()), prog);
    EXPECT_EQ(find("", (dir / "first/prog").c_str()), std::nullopt);

    enter(dir / "second");
    EXPECT_EQ(find("", "./prog"), prog);
    EXPECT_EQ(find("", "././prog"), prog);
    enter(dir.path());
    // A name with a delimiter is taken relative to the current directory and the search path is
    // not consulted. The answer is absolute, with each leading "./" dropped.
    EXPECT_EQ(find("/nowhere", "second/prog"), prog);
    EXPECT_EQ(find("/nowhere", "./second/prog"), prog);
    EXPECT_EQ(find("/nowhere", "./first/prog"), std::nullopt);
}

TEST_F(ExecSearch, EmptyAndRelativeEntries) {
    enter(dir / "second");
    // An empty entry stands for the current directory and yields the bare name. Relative entries
    // give relative answers, so "./second" gives "second/prog" and not a full path.
    EXPECT_EQ(find("::/usr/bin", "prog"), "prog");
    EXPECT_EQ(find("/nowhere:", "prog"), "prog");
    EXPECT_EQ(find(".", "prog"), "prog");
    enter(dir.path());
    EXPECT_EQ(find("./second", "prog"), "second/prog");
    EXPECT_EQ(find("first:second", "prog"), "second/prog");
}

TEST_F(ExecSearch, QuotedAndTildeEntries) {
    make_dir(dir / "my dir");
    make_file(dir / "my dir/tool", 0755);
    // Only the second entry is quoted. The quotes are needed for neither the lookup nor the
    // answer, which comes back without them despite the blank.
    std::string quoted = "/nowhere:\"" + dir.path() + "/my dir\"";
    const std::string untouched = quoted;
    EXPECT_EQ(find(quoted, "tool"), dir / "my dir/tool");
    // The search must not modify the caller's list, although splitting works on a writable buffer.
    EXPECT_EQ(quoted, untouched);

    ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(find("~/first:~/second", "prog"), dir / "second/prog");
    EXPECT_EQ(find("~", "second"), std::nullopt);  // a directory is no program
}

TEST_F(ExecSearch, SkipsUnusableCandidates) {
    const std::string path = dir / "first" + ":" + dir / "second";
    const std::string expected = dir / "second/prog";

    // A directory normally has execute bits, so only the check for a regular file can reject it.
    make_dir(dir / "first/prog");
    EXPECT_EQ(find(path, "prog"), expected) << "directory named like the program";
    ASSERT_EQ(::rmdir((dir / "first/prog").c_str()), 0);

    make_file(dir / "first/prog", 0644);
    EXPECT_EQ(find(path, "prog"), expected) << "no execute bit";

    // One execute bit is enough, whoever it applies to: 0644 with 0010 added is 0654, which the
    // search accepts although the owner cannot execute the file.
    for (mode_t bits : {0100, 0010, 0001}) {
        ASSERT_EQ(::chmod((dir / "first/prog").c_str(), 0644 | bits), 0);
        EXPECT_EQ(find(path, "prog"), dir / "first/prog") << "execute bits " << std::oct << bits;
    }

}

// Runs `check` in a child process; when this process is root, the child first
// becomes the unprivileged user 65534, for whom permission bits apply. True
// when the check held.
template <typename Check>
bool holds_as_ordinary_user(const TempDir &dir, Check check) {
    // The child needs to pass through this directory after giving up root, so it is opened to
    // other users first.
    if (::geteuid() == 0 && ::chmod(dir.path().c_str(), 0755) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Groups go before the user id, because a process that is no longer root may not change
        // them.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    // Death by a signal, a failed check (1) and a failed change of user (2) all count as not held.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ExecSearch, NotReadableIsSkipped) {
    // Execute bits for everyone but read for no one. Root would pass a read check regardless, so
    // the search runs in the child.
    make_file(dir / "first/prog", 0311);
    const std::string path = dir / "first" + ":" + dir / "second";
    EXPECT_TRUE(holds_as_ordinary_user(dir, [&] { return find(path, "prog") == dir / "second/prog"; }));
}

TEST_F(ExecSearch, SymbolicLinkCountsWithItsOwnBits) {
    // The target has no execute bit, so a match can only come from the mode lstat reports for the
    // link.
    make_file(dir / "data", 0644);
    ASSERT_EQ(::symlink((dir / "data").c_str(), (dir / "first/prog").c_str()), 0);
    struct stat own;
    ASSERT_EQ(::lstat((dir / "first/prog").c_str(), &own), 0);
    if ((own.st_mode & 0111) == 0) GTEST_SKIP() << "symbolic links here carry no execute bits";
    EXPECT_EQ(find(dir / "first" + ":" + dir / "second", "prog"), dir / "first/prog");
}

TEST_F(ExecSearch, CandidateTestDropsTheLeadingDotSlash) {
    enter(dir / "second");
    struct stat status;
    EXPECT_EQ(take(check_exec_candidate("./prog", &status)), "prog");
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(check_exec_candidate("./missing", &status), nullptr);
    // The current directory exists but is not a regular file, so it is no candidate.
    EXPECT_EQ(check_exec_candidate(".", &status), nullptr);
}

TEST_F(ExecSearch, StoppingEarlyLeavesNoResumePosition) {
    enter(dir / "second");
    EXPECT_EQ(find(".:/a:/b", "prog"), "prog");
    // The match came from the first of three entries, leaving "/a" and "/b" unread. The search
    // must clear the splitter's position, or this call would continue with the rest of the old
    // list.
    EXPECT_EQ(next_path_entry(nullptr, ':'), nullptr);
}

TEST_F(ExecSearch, AllocationFailuresGiveNullOrTheAnswer) {
    enter(dir.path());
    ScopedEnv home("HOME", dir.path().c_str());
    struct Case {
        const char *search_path;
        const char *name;
    };
    // Must outlive the table below, which keeps a pointer into it.
    const std::string absolute = dir / "second/prog";
    const Case cases[] = {
        {"first:~/second", "prog"},
        {"", "./second/prog"},
        {"", absolute.c_str()},
    };
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        for (int step = 0; step < 12; ++step) {
            // Both caches are emptied at each step so that filling them again is exposed to the
            // failure too.
            get_cwd_changed_directory();
            filename_test_forget_home_dir();
            chk_test_fail_after(step, true);
            char *result = find_exec_path(c.search_path, c.name);
            chk_test_fail_after(-1);
            if (result) {
                std::string found = result;
                // Under a failure the search may give null or one of these two spellings of the
                // same file, but not a cut or mixed path.
                EXPECT_TRUE(found == absolute || found == "second/prog") << found;
            }
            chk_free(result);
        }
    }
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------- modification time

class ExecutableMtime : public ExecSearch {
  protected:
    void set_mtime(const std::string &path, time_t seconds) {
        // The first element is the access time, the second the modification time, both with zero
        // nanoseconds so that whole seconds compare equal.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
};

TEST_F(ExecutableMtime, NameWithADelimiter) {
    set_mtime(dir / "second/prog", 1000000000);
    enter(dir.path());

    char *place = nullptr;
    // The file does not exist, so the time is 0, yet the directory part is still reported.
    EXPECT_EQ(find_executable_mtime("sub/prog", &place), 0);
    EXPECT_EQ(take(place), "sub");

    // take has released the old text, so the pointer is reset before a call that may release what
    // it finds there.
    place = nullptr;
    EXPECT_EQ(find_executable_mtime("second/prog", &place), 1000000000);
    EXPECT_EQ(take(place), "second");

    // No permission test for a name given with its directory.
    make_file(dir / "first/plain", 0644);
    set_mtime(dir / "first/plain", 1234);
    EXPECT_EQ(find_executable_mtime("first/plain", nullptr), 1234);

    place = nullptr;
    EXPECT_EQ(find_executable_mtime("/no-such-prog-kv", &place), 0);
    // The only delimiter is at offset 0, so the part before it is empty.
    EXPECT_EQ(take(place), "");
}

TEST_F(ExecutableMtime, SearchesPathThenKvpath) {
    make_dir(dir / "kv");
    make_file(dir / "kv/kvtool", 0700);
    set_mtime(dir / "kv/kvtool", 2000000000);
    ScopedEnv path("PATH", (dir / "first" + ":" + dir / "second").c_str());
    ScopedEnv kvpath("KVPATH", (dir / "kv").c_str());

    // The output pointer has to hold null or a string from this allocator, since the search frees
    // the old value before storing the new one.
    char *place = chk_strdup("released by the search");
    EXPECT_EQ(find_executable_mtime("kvtool", &place), 2000000000);
    EXPECT_EQ(take(place), dir / "kv");

    // Distinct times show which file was found, not merely that one was.
    set_mtime(dir / "second/prog", 1500000000);
    place = nullptr;
    EXPECT_EQ(find_executable_mtime("prog", &place), 1500000000);
    EXPECT_EQ(take(place), dir / "second");

    EXPECT_EQ(find_executable_mtime("absent-kv", nullptr), 0);
    // Unsets KVPATH for the rest of the test, so the tool seen above is no longer reachable.
    ScopedEnv no_kvpath("KVPATH", nullptr);
    EXPECT_EQ(find_executable_mtime("kvtool", nullptr), 0);
}

TEST_F(ExecutableMtime, ScanWantsTheOwnerExecuteBitAndTakesEntriesAsWritten) {
    // Mode 0655 lacks the owner's execute bit. find_exec_path would accept the group bit, but this
    // scan goes on to the second directory.
    make_file(dir / "first/prog", 0655);  // group and others only
    set_mtime(dir / "second/prog", 1700000000);
    make_dir(dir / "first/sub");
    const std::string path = dir / "first" + ":" + dir / "second";
    char *place = nullptr;
    EXPECT_EQ(scan_path_for_mtime(path.c_str(), "prog", &place), 1700000000);
    EXPECT_EQ(take(place), dir / "second");
    // "sub" carries the owner's execute bit but is a directory, so it yields no time.
    EXPECT_EQ(scan_path_for_mtime(path.c_str(), "sub", nullptr), 0);
    EXPECT_EQ(scan_path_for_mtime(nullptr, "prog", nullptr), 0);

    // Quotes stay in the entry here: with a blank in the name the join keeps
    // them as a pair around the candidate, which then names nothing.
    make_dir(dir / "my dir");
    make_file(dir / "my dir/prog", 0755);
    const std::string quoted = "\"" + dir / "my dir" + "\"";
    EXPECT_EQ(scan_path_for_mtime(quoted.c_str(), "prog", nullptr), 0);
    EXPECT_EQ(take(find_exec_path(quoted.c_str(), "prog")), dir / "my dir/prog");

    enter(dir / "second");
    place = nullptr;
    EXPECT_EQ(scan_path_for_mtime("/nowhere::", "prog", &place), 1700000000);
    // An empty entry is reported as "." and not as an empty place.
    EXPECT_EQ(take(place), ".");

    ScopedEnv home("HOME", dir.path().c_str());
    place = nullptr;
    EXPECT_EQ(scan_path_for_mtime("~/second", "prog", &place), 1700000000);
    // The place is the expanded directory, not the entry with its tilde.
    EXPECT_EQ(take(place), dir / "second");
}

}  // namespace
