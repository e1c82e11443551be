#include "installer/temp_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/installer.hpp"

namespace {

constexpr const char *SHELL_PATH = "/bin/sh";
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

// Runs the program as a child process and waits for it. Where the kernel
// does not take the file as a program (a script without "#!"), the shell
// runs it, as the shell itself would. A program that cannot be started at
// all is reported with the reason; what a started program returns is its own
// business.
bool run_temp_program(const std::string &path, const char *argument) {
    // The child writes to the same terminal: our lines must come first.
    std::fflush(stdout);
    std::fflush(stderr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it unread.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        std::printf("Error: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // As system() does: the terminal's interrupt and quit keys reach the
    // child, and the installer waits for it to handle them.
    struct sigaction ignore {}, old_interrupt {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_interrupt);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    pid_t child = ::fork();
    if (child == 0) {
        ::sigaction(SIGINT, &old_interrupt, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        ::close(report[0]);
        char *program = const_cast<char *>(path.c_str());
        char *args[] = {program, const_cast<char *>(argument), nullptr};
        ::execv(program, args);
        if (errno == ENOEXEC) {
            char shell_name[] = "sh";
            char *shell_args[] = {shell_name, program, const_cast<char *>(argument), nullptr};
            ::execv(SHELL_PATH, shell_args);
        }
        int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    int start_error = 0;
    if (child < 0) {
        start_error = errno;
    } else {
        ::close(report[1]);
        report[1] = -1;
        ssize_t got;
        do got = ::read(report[0], &start_error, sizeof start_error);
        while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof start_error)) start_error = 0;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    ::sigaction(SIGINT, &old_interrupt, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);

    if (start_error != 0) {
        std::printf("Error: cannot start %s: %s\n", path.c_str(), std::strerror(start_error));
        return false;
    }
    std::remove(path.c_str());
    if (!private_temp_dir.empty()) ::rmdir(private_temp_dir.c_str());
    return true;
}
