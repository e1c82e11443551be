/*
 * Checks the functions that clean up path names, from plain string edits to full resolution. The
 * collapse and parent-removal tests feed fixed names through one function each and compare the
 * text that comes back. The simplify tests also depend on process state: relative names are joined
 * to the working directory and "~" comes from HOME, so those tests set that state before they
 * call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/wild/wild.hpp"
#include "support/take.hpp"
#include "support/scoped_chdir.hpp"
#include "support/tempdir.hpp"

using namespace kv;

namespace {

using kvtest::take;

using kvtest::ScopedChdir;

// Every test of this file uses the same HOME: the home directory is cached
// for the life of the process once "~" has been expanded.
constexpr const char *kHome = "/home/kvtest";

// wild_collapse edits its argument in place, so the literal is first copied into a writable
// buffer. Returning through c_str() ends the result at the terminator the edit wrote: "/a/.."
// leaves a 5-byte string whose text is just "/", and comparing the whole buffer would fail.
std::string collapsed(const char *name) {
    std::string buffer(name);
    wild_collapse(buffer.data());
    return buffer.c_str();
}

}  // namespace

TEST(WildCollapse, RemovesDotComponentsAndNeverClimbsAboveTheRoot) {
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"/a/./b/../c/.", "/a/c"},
        {"/a/b/../../c", "/c"},
        {"/../x", "/x"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../../..", "/"},
        {"/a/..", "/"},
        {"/a/b/..", "/a"},
        {"/.", "/"},
        {"/a/.", "/a"},
        {"/./a", "/a"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..x", "/a/..x"},
        {"/a/.x/b", "/a/.x/b"},
        {"/usr//local", "/usr/local"},
        {"/a/b/c/../../d/./e/..", "/a/d"},
        // Nothing before the ".." to remove: it stays.
        {"a/../b", "a/../b"},
        {"~nosuchuser/../x", "~nosuchuser/../x"},
    };
    for (const auto &c : cases) EXPECT_EQ(collapsed(c.name), c.expected) << c.name;
}

// Unlike wild_collapse, a trailing ".." and "." parts stay here, and a ".." with nothing before it
// takes the leading slash along: "/../x" gives "x".
TEST(RemoveDotdot, RemovesInnerParentReferencesOnly) {
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/b/..", "/a/b/.."}, {"/../x", "x"},   {"a/../b", "b"},
        {"/a/../../b", "b"},   {"/a/./b", "/a/./b"},   {"", ""},         {"/a/b/c/../../d", "/a/d"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(remove_dotdot(c.name)), c.expected) << c.name;
}

// "/start" and 500 times "/segment" make 4006 characters; the 15 of "/dropped/../end" bring the
// name to 4021.
TEST(RemoveDotdot, HandlesNamesLongerThanAnyFixedBuffer) {
    std::string name = "/start";
    for (int i = 0; i < 500; ++i) name += "/segment";
    std::string expected = name;
    name += "/dropped/../end";
    expected += "/end";
    ASSERT_GT(name.size(), 4000u);
    EXPECT_EQ(take(remove_dotdot(name.c_str())), expected);
}

TEST(OverlapStrcpy, MovesAStringOntoItself) {
    char text[] = "abcdef";
    // Source and destination share bytes: "def" moves from index 3 to index 1, so the whole text
    // becomes "adef". The return value is the destination.
    EXPECT_EQ(overlap_strcpy(text + 1, text + 3), text + 1);
    EXPECT_STREQ(text, "adef");
    char same[] = "xyz";
    overlap_strcpy(same, same);
    EXPECT_STREQ(same, "xyz");
}

TEST(SimplifyFilename, PassesCommandsAndEmptyNamesThrough) {
    EXPECT_EQ(take(simplify_filename("")), "");
    EXPECT_EQ(take(simplify_filename("|sort -u")), "|sort -u");
    // After a leading "!" the text is a command, so even a ".." inside it must survive.
    EXPECT_EQ(take(simplify_filename("!cmd/../x")), "!cmd/../x");
}

TEST(SimplifyFilename, SqueezesAndCollapsesAbsoluteNames) {
    EXPECT_EQ(take(simplify_filename("/usr//local/")), "/usr/local");
    EXPECT_EQ(take(simplify_filename("/")), "/");
    EXPECT_EQ(take(simplify_filename("//")), "/");
    EXPECT_EQ(take(simplify_filename("/a/./b/../c/.")), "/a/c");
    EXPECT_EQ(take(simplify_filename("///a//..//b///")), "/b");
}

TEST(SimplifyFilename, JoinsRelativeNamesToTheWorkingDirectory) {
    kvtest::TempDir dir;
    {
        ScopedChdir in(dir.path());
        EXPECT_EQ(take(simplify_filename("a/b")), dir.path() + "/a/b");
        EXPECT_EQ(take(simplify_filename("a/../b")), dir.path() + "/b");
        EXPECT_EQ(take(simplify_filename("./x/")), dir.path() + "/x");
        // The expected name is the temporary directory's parent, cut off at its last slash.
        EXPECT_EQ(take(simplify_filename("../x")), dir.path().substr(0, dir.path().rfind('/')) + "/x");
    }
    {
        // At the root the join must not double the slash, and ".." has nowhere higher to go.
        ScopedChdir in("/");
        EXPECT_EQ(take(simplify_filename("a")), "/a");
        EXPECT_EQ(take(simplify_filename("..")), "/");
    }
}

TEST(SimplifyFilename, ExpandsTheHomeDirectory) {
    setenv("HOME", kHome, 1);
    // A lone "~" gains a trailing slash, while "~/x/" below loses its own.
    EXPECT_EQ(take(simplify_filename("~")), std::string(kHome) + "/");
    EXPECT_EQ(take(simplify_filename("~/x/")), std::string(kHome) + "/x");
    EXPECT_EQ(take(simplify_filename("~//x/../y")), std::string(kHome) + "/y");
    // An unknown user stays as typed, relative, and only collapses.
    EXPECT_EQ(take(simplify_filename("~nosuchuser-kv/x")), "~nosuchuser-kv/x");
    EXPECT_EQ(take(simplify_filename("~nosuchuser-kv/../x")), "~nosuchuser-kv/../x");
}
