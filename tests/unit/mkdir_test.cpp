/*
 * Tests the helpers that create directory trees and open files below them, then the thin wrappers
 * over host calls. The DirectoryTree cases use relative names inside a private directory and read
 * the results back from the file system. Expected modes follow one rule for trees: the search bits
 * 0111 are added to the requested mode, then the mask 022 is taken away. The SystemShims cases
 * compare each wrapper with the host call it stands for, or with its visible effect.
 */
#include "lib/filename/mkdir.hpp"
#include "lib/filename/mkdir_compat.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "support/scratch_dir.hpp"
#include "support/tempdir.hpp"

using namespace kv;
using kvtest::TempDir;

namespace {

// Works inside a private directory under the file-creation mask 022, and
// puts the process's working directory and mask back afterwards.
class DirectoryTree : public kvtest::ScratchDirTest {
  protected:
    // Permission bits of a directory, or -1 when there is none.
    static int directory_mode(const std::string &path) {
        struct stat status;
        // stat follows links, so a link to a directory reports the mode of its target.
        if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return -1;
        return static_cast<int>(status.st_mode & 07777);
    }
    static bool exists(const std::string &path) {
        struct stat status;
        // lstat does not follow links, so even a dangling link counts as existing.
        return ::lstat(path.c_str(), &status) == 0;
    }
};

TEST_F(DirectoryTree, CreatesEveryMissingLevel) {
    EXPECT_EQ(make_directory_tree("a/b/c", 0755), 0);
    for (const char *level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(directory_mode(level), 0755) << level;
    EXPECT_FALSE(exists("a/b/c/junk"));

    // An existing tree counts as made.
    EXPECT_EQ(make_directory_tree("a/b/c", 0755), 0);
    EXPECT_EQ(make_directory_tree("a", 0755), 0);

    // Only the missing part is added below an existing one.
    EXPECT_EQ(make_directory_tree("a/b/d/e", 0700), 0);
    // The requested 0700 applies only to levels made by this call; a/b was already there and keeps
    // its mode.
    EXPECT_EQ(directory_mode("a/b"), 0755);
    // 0700 with the search bits is 0711, and the mask 022 removes nothing from it.
    EXPECT_EQ(directory_mode("a/b/d/e"), 0711);
}

TEST_F(DirectoryTree, AbsoluteNamesAndTrailingDelimiters) {
    const std::string absolute = dir / "abs/x/y";
    EXPECT_EQ(make_directory_tree(absolute.c_str(), 0755), 0);
    EXPECT_EQ(directory_mode(dir / "abs"), 0755);
    EXPECT_EQ(directory_mode(absolute), 0755);

    // The trailing delimiter adds no empty last level; the call still succeeds.
    EXPECT_EQ(make_directory_tree("t/u/", 0755), 0);
    EXPECT_EQ(directory_mode("t"), 0755);
    EXPECT_EQ(directory_mode("t/u"), 0755);

    EXPECT_EQ(make_directory_tree("/", 0755), 0);
}

TEST_F(DirectoryTree, DirectoriesAlwaysGetSearchBits) {
    struct Case {
        const char *name;
        int mode;
        int expected;  // under the mask 022
    };
    const Case cases[] = {
        {"m644/inner", 0644, 0755}, {"m600/inner", 0600, 0711}, {"m777/inner", 0777, 0755},
        {"m700/inner", 0700, 0711},
        {"m0", 0, 0111},  // one level: nothing can be made inside it
    };
    // For example 0644 | 0111 is 0755, which the mask leaves alone, while 0777 loses the write
    // bits of group and others and ends as 0755.
    for (const auto &c : cases) {
        EXPECT_EQ(make_directory_tree(c.name, c.mode), 0) << c.name;
        EXPECT_EQ(directory_mode(c.name), c.expected) << c.name;
    }
    // The intermediate level gets the same mode as the last one. Without search permission on it,
    // an ordinary user could not create "inner" below.
    EXPECT_EQ(directory_mode("m644"), 0755);
}

TEST_F(DirectoryTree, EmptyNameIsReportedOnStandardOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_directory_tree("", 0755), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "make_directory_tree: Attempting to make NULL directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DirectoryTree, AFileInTheWayMakesItFail) {
    kvtest::write_file("plain", "x");
    EXPECT_EQ(make_directory_tree("plain/x", 0755), -1);
    EXPECT_EQ(make_directory_tree("plain/x/y", 0755), -1);
    EXPECT_FALSE(exists("plain/x"));

    // A file is not an existing directory.
    EXPECT_EQ(make_directory_tree("plain", 0755), -1);
    // Checked right after the failing call, before anything else can overwrite errno.
    EXPECT_EQ(errno, EEXIST);
    char inside[] = "plain/f";
    EXPECT_EQ(mkdir_open(inside, O_CREAT | O_WRONLY, 0644), -1);

    // A link to a directory is one.
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::symlink("real", "link"), 0);
    EXPECT_EQ(make_directory_tree("link", 0755), 0);
}

TEST_F(DirectoryTree, AllocationFailureCreatesNothing) {
    testing::internal::CaptureStdout();
    // Zero makes the very next checked allocation fail; -1 switches the failure off again. The
    // setting is not tied to this test, so it has to be reset before later code allocates.
    chk_test_fail_after(0);
    EXPECT_EQ(make_directory_tree("never/made", 0755), -1);
    chk_test_fail_after(-1);
    // Ends the capture and drops the text; only the result and the untouched directory matter
    // here.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists("never"));
}

TEST_F(DirectoryTree, ParentsOfAFileAndThePathIsRestored) {
    char bare[] = "file";
    // A name without a delimiter has no parent to create, which this function reports as -1, not
    // as success.
    EXPECT_EQ(make_directory_tree2(bare, 0755), -1);
    EXPECT_FALSE(exists("file"));

    // A writable array, not a literal: the function takes the path as modifiable text, and the
    // caller must get it back unchanged.
    char path[] = "p/q/file";
    // Everything before the last delimiter is created and "file" itself is left alone. The mode
    // 0644 gives directories of 0755.
    EXPECT_EQ(make_directory_tree2(path, 0644), 0);
    EXPECT_STREQ(path, "p/q/file");
    EXPECT_EQ(directory_mode("p"), 0755);
    EXPECT_EQ(directory_mode("p/q"), 0755);
    EXPECT_FALSE(exists("p/q/file"));

    char blocked[] = "p/q/file/x";
    kvtest::write_file("p/q/file", "x");
    EXPECT_EQ(make_directory_tree2(blocked, 0755), -1);
    // The path must be whole again after a failure too, here with a plain file standing where a
    // parent is needed.
    EXPECT_STREQ(blocked, "p/q/file/x");
}

TEST_F(DirectoryTree, MkdirOpenCreatesTheParents) {
    char path[] = "x/y/f";
    // The 0644 is the mode for the file, yet the new parents come out as 0755, so they can be
    // entered.
    int descriptor = mkdir_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::write(descriptor, "data", 4), 4);
    ::close(descriptor);
    EXPECT_STREQ(path, "x/y/f");
    EXPECT_EQ(directory_mode("x"), 0755);
    EXPECT_EQ(directory_mode("x/y"), 0755);
    EXPECT_EQ(kvtest::read_file("x/y/f"), "data");

    // An existing file opens directly.
    descriptor = mkdir_open(path, O_RDONLY, 0);
    EXPECT_GE(descriptor, 0);
    ::close(descriptor);

    // No delimiter: nothing to create, so a missing file stays missing.
    char bare[] = "missing";
    EXPECT_EQ(mkdir_open(bare, O_RDONLY, 0644), -1);
}

TEST_F(DirectoryTree, MkdirFopenCreatesTheParents) {
    char path[] = "s/t/f";
    // Here the last argument is the mode of the directories, since fopen takes none for the file:
    // 0700 becomes 0711.
    FILE *stream = mkdir_fopen(path, "w", 0700);
    ASSERT_NE(stream, nullptr);
    std::fputs("text", stream);
    std::fclose(stream);
    EXPECT_STREQ(path, "s/t/f");
    EXPECT_EQ(directory_mode("s"), 0711);
    EXPECT_EQ(directory_mode("s/t"), 0711);
    EXPECT_EQ(kvtest::read_file("s/t/f"), "text");

    char bare[] = "missing";
    EXPECT_EQ(mkdir_fopen(bare, "r", 0755), nullptr);
    // Reading a missing file still fails once its directories are there.
    char unreadable[] = "r/missing";
    EXPECT_EQ(mkdir_fopen(unreadable, "r", 0755), nullptr);
}

TEST_F(DirectoryTree, PortMkdirCutsTheModeToSixteenBits) {
    // The bit above the low sixteen is dropped, leaving 0750. Unlike the tree functions, this one
    // adds no search bits, or the result would be 0751.
    EXPECT_EQ(port_mkdir("cut", 0x10000 | 0750), 0);
    EXPECT_EQ(directory_mode("cut"), 0750);
    // An existing directory is an error here, whereas make_directory_tree counts it as made.
    EXPECT_EQ(port_mkdir("cut", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(SystemShims, PassThroughToTheHost) {
    EXPECT_EQ(_chdrive(3), 0);
    EXPECT_EQ(my_gethostid(), ::gethostid());

    char expected[256];
    char buffer[256];
    ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
    EXPECT_EQ(get_hostname(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, expected);

    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    // This call gets no buffer size, so the caller must provide room for the whole name.
    EXPECT_EQ(get_nodename(buffer), 0);
    EXPECT_STREQ(buffer, names.nodename);
    EXPECT_EQ(get_systemname(buffer), 0);
    EXPECT_STREQ(buffer, names.sysname);
}

TEST(SystemShims, DescriptorCalls) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    int pending = 0;
    EXPECT_EQ(ioctlsocket(ends[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 3);
    EXPECT_EQ(closesocket(ends[0]), 0);
    // Proves that the descriptor was really closed. It has to come before anything opens another
    // file, which could reuse the number.
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
    EXPECT_EQ(closesocket(ends[1]), 0);

    TempDir dir;
    const std::string path = dir / "sparse";
    int descriptor = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(descriptor, 0);
    // 5 << 30 is 5368709120, above 2^32. An offset cut to 32 bits would come back as 1073741824
    // and fail the comparison.
    const int64_t beyond_four_gigabytes = (int64_t{5} << 30);
    EXPECT_EQ(sys_lseek64(descriptor, beyond_four_gigabytes, SEEK_SET), beyond_four_gigabytes);
    // Moving by zero from the current position reads the offset back, showing that the descriptor
    // itself moved.
    EXPECT_EQ(sys_lseek64(descriptor, 0, SEEK_CUR), beyond_four_gigabytes);
    EXPECT_EQ(sys_lseek64(descriptor, -1, SEEK_SET), -1);
    ::close(descriptor);
}

}  // namespace
