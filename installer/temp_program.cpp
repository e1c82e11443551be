#include "installer/temp_program.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "installer/child_process.hpp"
#include "installer/installer.hpp"

namespace kv::install {
namespace {

constexpr const char *TEMP_PROGRAM_NAME = "kvinstall-temp.exe";

bool on_noexec_file_system(const std::string &path) {
#ifdef ST_NOEXEC
    struct statvfs file_system {};
    return statvfs(path.c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOEXEC);
#else
    (void)path;
    return false;
#endif
}

}  // namespace

// The private directory made for the current program, if one was needed;
// removed with the program.
std::string private_temp_dir;

std::string temp_program_path() {
    const std::string temp_dir = installer.temp_dir ? installer.temp_dir : ".";
    const std::string fixed = temp_dir + "/" + TEMP_PROGRAM_NAME;
    private_temp_dir.clear();
    // A stale file or a planted link goes; absence is fine.
    if (::unlink(fixed.c_str()) == 0 || errno == ENOENT) return fixed;
    // Something we may not remove holds the name (a directory, another
    // user's file in a shared sticky directory): a directory of our own
    // inside TEMP takes the program instead.
    std::string private_dir = temp_dir + "/kvinstall-XXXXXX";
    if (!::mkdtemp(private_dir.data())) return fixed;  // creating the file will fail and say so
    private_temp_dir = private_dir;
    return private_dir + "/" + TEMP_PROGRAM_NAME;
}

int create_temp_program(const std::string &path, int mode) {
    unlink(path.c_str());  // a stale file or a planted link; absence is fine
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

bool temp_program_can_run(const std::string &path) {
    if (!on_noexec_file_system(path) && access(path.c_str(), X_OK) == 0) return true;
    std::printf("Error: cannot run %s\n"
                "       Its directory does not allow programs to run there;\n"
                "       set TEMP to another directory and try again.\n",
                path.c_str());
    return false;
}

bool run_temp_program(const std::string &path, const char *argument, int *wait_status) {
    // The child writes to the same terminal: our lines must come first.
    std::fflush(stdout);
    std::fflush(stderr);
    bool started = run_program_and_wait(path.c_str(), argument, wait_status);
    std::remove(path.c_str());
    if (!private_temp_dir.empty()) ::rmdir(private_temp_dir.c_str());
    return started;
}

}  // namespace kv::install
