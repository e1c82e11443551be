// What kvpack packs is what it looked at: files changed between the scan of
// the inputs and the moment they are read are refused, never packed.
//
// kvpack reads its installer program (--stub) after every input has been
// scanned and checked, and before any record is read. A FIFO as the stub
// holds kvpack exactly there until the test has changed the inputs, so every
// race below is played out the same way on every run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "e2e/tar_stream.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;

class KvpackInputs : public ScratchTest {
  protected:
    // Runs kvpack build with a FIFO as its stub; once kvpack has opened the
    // FIFO (its checks are done), change() runs, then the real stub is fed.
    RunResult build_changing(const std::vector<std::string> &records, const std::function<void()> &change) {
        std::string fifo = path("stub.fifo");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {"build", "-o", path("out/pkg"), "--stub", fifo};
        args.insert(args.end(), records.begin(), records.end());
        fs::create_directories(path("out"));
        auto run = std::async(std::launch::async, [args] { return run_kvpack(args); });
        // Opening for writing without blocking fails until kvpack opens the
        // FIFO for reading; kvpack may also fail before it gets there.
        int fd = -1;
        while (fd < 0 && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            change();
            std::string stub = read_file(default_stub_path());
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            EXPECT_EQ(::write(fd, stub.data(), stub.size()), static_cast<ssize_t>(stub.size()));
            ::close(fd);
        } else {
            ADD_FAILURE() << "kvpack ended before it read its stub";
        }
        return run.get();
    }

    std::string outside_ = "outside secret\n";
};

TEST_F(KvpackInputs, FilesChangedAfterTheScanAreRefusedAndNamed) {
    struct change_case {
        const char *what;
        std::vector<std::string> records;  // relative to the scratch directory, made absolute below
        std::string changed;               // the file changed, named in the message
        std::function<void()> change;
    };
    auto replace_by_link = [](const std::string &file, const std::string &target) {
        fs::remove(file);
        fs::create_symlink(target, file);
    };
    const std::vector<change_case> cases = {
        {"tree file replaced by a link to an outside file", {"--archive", "tree"}, "tree/data.txt",
         [&] { replace_by_link(path("tree/data.txt"), path("outside.txt")); }},
        {"tree file replaced by another of the same size", {"--archive", "tree"}, "tree/data.txt",
         [&] {
             std::string other = file("other.txt", "DATA 1234\n");
             fs::rename(other, path("tree/data.txt"));
         }},
        {"tree file grew", {"--archive", "tree"}, "tree/data.txt",
         [&] { write_file(path("tree/data.txt"), "data 1234\nand a tail the scan never saw\n"); }},
        {"tree file shrank", {"--archive", "tree"}, "tree/data.txt",
         [&] { fs::resize_file(path("tree/data.txt"), 4); }},
        {"tree file replaced by a FIFO", {"--archive", "tree"}, "tree/data.txt",
         [&] {
             fs::remove(path("tree/data.txt"));
             ::mkfifo(path("tree/data.txt").c_str(), 0644);
         }},
        {"tree file that was a link (--dereference) now points outside", {"--dereference", "--archive", "tree"},
         "tree/alias.txt",
         [&] { replace_by_link(path("tree/alias.txt"), path("outside.txt")); }},
        {"welcome text grew", {"--welcome", "welcome.txt"}, "welcome.txt",
         [&] { write_file(path("welcome.txt"), "Welcome, and then some more text\n"); }},
        {"program shrank", {"--program", "program.bin"}, "program.bin",
         [&] { fs::resize_file(path("program.bin"), 1); }},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        file("outside.txt", outside_);
        file("tree/data.txt", "data 1234\n");
        file("tree/other/keep.txt", "keep\n");
        fs::create_symlink("data.txt", path("tree/alias.txt"));
        if (c.records[0] != "--dereference") fs::remove(path("tree/alias.txt"));
        file("welcome.txt", "Welcome\n");
        file("setup.sh", "#!/bin/sh\necho set up\n");
        file("program.bin", "#!/bin/sh\necho program\n");
        std::vector<std::string> records = c.records;
        records.back() = path(records.back());
        RunResult result = build_changing(records, c.change);
        EXPECT_TRUE(result.exited()) << result.describe();
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find(path(c.changed)), std::string::npos) << result.describe();
        EXPECT_TRUE(fs::is_empty(path("out"))) << "output or temporary file left behind";
    }
}

// A file named on the command line is opened when it is checked and stored
// through that descriptor: a link put in its place later changes nothing.
TEST_F(KvpackInputs, CommandLineFilesAreStoredAsTheyWereOpened) {
    file("outside.txt", outside_);
    std::string script = file("setup.sh", "#!/bin/sh\necho set up\n");
    RunResult result = build_changing({"--script", script}, [&] {
        fs::remove(script);
        fs::create_symlink(path("outside.txt"), script);
    });
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    RunResult list = run_kvpack({"list", "--script", path("out/pkg")});
    EXPECT_NE(list.out.find("echo set up"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("outside secret"), std::string::npos) << list.out;
}

// A .tar.bz2 is checked and stored through one descriptor: replacing the file
// after the check does not get another archive into the package.
TEST_F(KvpackInputs, ForeignArchiveIsStoredAsItWasChecked) {
    std::string checked = bzip2_compress(tar_file("fine.txt", "fine\n") + tar_end());
    std::string escaping = bzip2_compress(tar_file("../escaped", "out\n") + tar_end());
    std::string tarball = file("given.tar.bz2", checked);
    RunResult result = build_changing({"--archive-tar-bz2", tarball}, [&] {
        std::string other = file("swap.tar.bz2", escaping);
        fs::rename(other, tarball);
    });
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    std::string pkg = read_file(path("out/pkg"));
    EXPECT_NE(pkg.find(checked), std::string::npos) << "the checked archive is what was stored";
    EXPECT_EQ(pkg.find(escaping), std::string::npos);
    RunResult verify = run_kvpack({"verify", path("out/pkg")});
    EXPECT_EQ(verify.exit_status, 0) << verify.describe();
}

}  // namespace
