// A test that works inside a private temporary directory under the
// file-creation mask 022, as the installer does, and leaves the process's
// working directory and mask as it found them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/filename/filename.hpp"
#include "support/tempdir.hpp"

namespace kvtest {

// Remembers the working directory (by descriptor, so that a long or removed
// path does not matter) and the file-creation mask, and puts both back when
// it goes, keeping the library's working-directory cache in step.
class WorkingDirectoryGuard {
  public:
    WorkingDirectoryGuard() : saved_cwd_(::open(".", O_RDONLY | O_DIRECTORY)), saved_mask_(::umask(022)) {
        ::umask(saved_mask_);
        EXPECT_GE(saved_cwd_, 0) << "cannot open the working directory";
    }
    ~WorkingDirectoryGuard() {
        ::umask(saved_mask_);
        if (saved_cwd_ >= 0) {
            if (::fchdir(saved_cwd_) != 0) ADD_FAILURE() << "cannot return to the working directory";
            ::close(saved_cwd_);
        }
        kv::get_cwd_changed_directory();
    }
    WorkingDirectoryGuard(const WorkingDirectoryGuard &) = delete;
    WorkingDirectoryGuard &operator=(const WorkingDirectoryGuard &) = delete;

  private:
    int saved_cwd_;
    mode_t saved_mask_;
};

// Fixture: `dir` is the working directory of each test, the mask is 022.
class ScratchDirTest : public testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        enter(dir.path());
    }

    // Moves into another directory for the rest of the test.
    void enter(const std::string &directory) {
        ASSERT_EQ(::chdir(directory.c_str()), 0) << directory;
        kv::get_cwd_changed_directory();
    }

    TempDir dir;

  private:
    // Declared after dir, so it goes first: the process leaves the
    // directory before it is removed.
    WorkingDirectoryGuard guard_;
};

}  // namespace kvtest
