// The fixture most end-to-end tests start from: a scratch directory of the
// test's own, removed at its end, names below it and files written there.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/tempdir.hpp"

namespace kvtest::e2e {

class ScratchTest : public ::testing::Test {
  protected:
    // NAME below the scratch directory.
    std::string path(const std::string &name) const { return dir_ / name; }

    // Writes a file below the scratch directory, making its missing parent
    // directories, and gives it MODE; returns its path.
    std::string file(const std::string &name, const std::string &content, mode_t mode = 0644) const;

    kvtest::TempDir dir_;
};

// A scratch directory with an empty install directory and an empty TEMP
// directory below it, for tests that run the installer into one.
class InstallScratchTest : public ScratchTest {
  protected:
    void SetUp() override;

    std::string install_dir() const { return dir_ / "install"; }
    std::string temp_dir() const { return dir_ / "tmp"; }
};

// A scratch directory for the lifecycle tests: packages installed into DIR
// (`target()`), run from the scratch directory with their arguments.
class LifecycleScratchTest : public ScratchTest {
  protected:
    std::string target() const { return path("D"); }

    RunResult run(const std::string &program, std::vector<std::string> args,
                  std::optional<uint64_t> file_size_limit = std::nullopt) const;
};

}  // namespace kvtest::e2e
