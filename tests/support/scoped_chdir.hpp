// Enters a directory for one test and returns to the previous one after it,
// keeping the library's working-directory cache in step.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/filename/filename.hpp"

namespace kvtest {

class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string &dir) {
        char buffer[4096];
        previous_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
        kv::get_cwd_changed_directory();
    }
    ~ScopedChdir() {
        if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
        kv::get_cwd_changed_directory();
    }
    ScopedChdir(const ScopedChdir &) = delete;
    ScopedChdir &operator=(const ScopedChdir &) = delete;

  private:
    std::string previous_;
};

}  // namespace kvtest
