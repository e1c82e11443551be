#include "e2e/scratch_fixture.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace kvtest::e2e {

// The mode is set after writing, so the umask cannot narrow it.
std::string ScratchTest::file(const std::string &name, const std::string &content, mode_t mode) const {
    const std::string where = path(name);
    std::filesystem::create_directories(std::filesystem::path(where).parent_path());
    kvtest::write_file(where, content);
    ::chmod(where.c_str(), mode);
    return where;
}

void InstallScratchTest::SetUp() {
    std::filesystem::create_directories(install_dir());
    std::filesystem::create_directories(temp_dir());
}

RunResult LifecycleScratchTest::run(const std::string &program, std::vector<std::string> args,
                                    std::optional<uint64_t> file_size_limit) const {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = dir_.path();
    options.file_size_limit = file_size_limit;
    return run_program(program, options);
}

}  // namespace kvtest::e2e
