/*
 * Runs tables of path names through kv's path-splitting functions and compares each answer with
 * the expected text. The directory functions hand back a new string, so their results pass through
 * take, while the basename and extension results are compared directly as pointers. The paired
 * spellings, with and without the filename_ prefix, must agree. The last test makes allocation
 * fail and expects null from the functions that allocate.
 */
#include "lib/filename/basename.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "support/take.hpp"

// The C library declares basename and dirname too: every call here is
// qualified with kv::.

namespace {

using kvtest::take;

// In the extension table a null expected means that no extension is found, which differs from the
// empty string.
struct NameCase {
    const char *name;
    const char *expected;
};

TEST(Dirname, CutsBeforeTheLastDelimiterAndKeepsTheRoot) {
    const NameCase cases[] = {
        {"a/b", "a"}, {"a/b/", "a/b"}, {"a//b", "a/"}, {"/x", "/"},
        {"/", "/"},   {"x", "."},      {"", "."},      {"/usr/bin/ls", "/usr/bin"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(kv::dirname(c.name)), c.expected) << c.name;
        EXPECT_EQ(take(kv::filename_dirname(c.name)), c.expected) << c.name;
    }
}

TEST(Basename, PointsJustAfterTheLastDelimiterInsideTheName) {
    const NameCase cases[] = {
        {"a/b", "b"}, {"/usr/bin/ls", "ls"}, {"a/b/", ""}, {"x", "x"}, {"", ""},
        // Below the root the component is the rest; the root alone stays "/".
        {"/x", "x"},  {"/", "/"},
    };
    for (const auto &c : cases) {
        const char *found = kv::basename(c.name);
        EXPECT_STREQ(found, c.expected) << c.name;
        EXPECT_GE(found, c.name) << c.name;
        // The upper bound is inclusive: for "a/b/" the result is the terminating zero at offset 4,
        // equal to the length.
        EXPECT_LE(found, c.name + std::char_traits<char>::length(c.name)) << c.name;
        // Compares addresses, not text, so both functions must point to the same place in the same
        // name.
        EXPECT_EQ(kv::filename_basename(c.name), found) << c.name;
    }
}

TEST(FileExtension, IncludesTheDotAndLooksOnlyAtTheLastComponent) {
    const NameCase cases[] = {
        {"a.tar.gz", ".gz"}, {"dir.d/file", nullptr}, {".profile", ".profile"}, {"x.", "."},
        {"", nullptr},       {"/a.b/c.d", ".d"},      {"/.x", ".x"},
    };
    for (const auto &c : cases) {
        const char *found = kv::file_extension(c.name);
        if (c.expected) {
            EXPECT_STREQ(found, c.expected) << c.name;
        } else {
            EXPECT_EQ(found, nullptr) << c.name;
        }
    }
}

TEST(FilenameDirname2, RemovesCountTrailingComponents) {
    struct Case {
        const char *name;
        int count;
        const char *expected;
    };
    // The root is treated differently from dirname: one step up from "/a" gives "." here, while
    // dirname turns "/x" into "/".
    const Case cases[] = {
        {"a/b/c", 1, "a/b"}, {"a/b/c", 2, "a"}, {"a/b/c", 3, "."}, {"a/b/", 1, "a/b"},
        {"/a/b", 1, "/a"},   {"/a", 1, "."},    {"./x", 1, "."},   {"./x", 2, "."},
        {"x", 1, "."},       {"", 1, "."},
        // Removing no components (or a negative number) leaves the name.
        {"a/b/c", 0, "a/b/c"}, {"a/b/c", -2, "a/b/c"}, {"", 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(kv::filename_dirname2(c.name, c.count)), c.expected) << c.name << ", " << c.count;
    EXPECT_EQ(take(kv::filename_dirname2("a/b/c", 1)), take(kv::dirname("a/b/c")));
}

TEST(BaseNames, AllocationFailureGivesNull) {
    kv::chk_test_fail_after(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kv::dirname("a/b"), nullptr);
    // Armed again so that the second call meets a failure of its own.
    kv::chk_test_fail_after(0);
    EXPECT_EQ(kv::filename_dirname2("a/b", 1), nullptr);
    testing::internal::GetCapturedStdout();
    kv::chk_test_fail_after(-1);
}

}  // namespace
