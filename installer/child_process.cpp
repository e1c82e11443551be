#include "installer/child_process.hpp"
#include "installer/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Terminal signals are ignored while waiting, as system() does, and restored
// for the child.
struct terminal_signals {
    struct sigaction interrupt, quit;
};

void ignore_terminal_signals(terminal_signals *saved) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved->interrupt);
    sigaction(SIGQUIT, &ignore, &saved->quit);
}

void restore_terminal_signals(const terminal_signals &saved) {
    sigaction(SIGINT, &saved.interrupt, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
}

// In the child: only async-signal-safe calls. execvp falls back to /bin/sh
// for a file without a recognised program header, and a path that holds a
// "/" is never searched along PATH. An exec failure reaches the parent as
// the errno value through report_fd, which closes on a successful exec.
[[noreturn]] void exec_child(const char *path, const char *argument, const terminal_signals &saved,
                             int report_fd) {
    restore_terminal_signals(saved);
    char *argv[] = {const_cast<char *>(path), const_cast<char *>(argument), nullptr};
    ::execvp(path, argv);
    int reason = errno;
    (void)!::write(report_fd, &reason, sizeof reason);
    ::_exit(127);
}

}  // namespace

bool run_program_and_wait(const char *path, const char *argument, int *wait_status) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        std::perror("Cannot start");
        return false;
    }
    terminal_signals saved;
    ignore_terminal_signals(&saved);
    pid_t child = ::fork();
    if (child == 0) exec_child(path, argument, saved, report[1]);
    int fork_error = errno;
    ::close(report[1]);

    int exec_error = 0;
    if (child > 0) {
        kv::install::note_running_child(child);
        ssize_t got;
        do got = ::read(report[0], &exec_error, sizeof exec_error);
        while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (wait_status) *wait_status = status;
        kv::install::note_running_child(0);
    }
    ::close(report[0]);
    restore_terminal_signals(saved);

    int reason = child < 0 ? fork_error : exec_error;
    if (reason == 0) return true;
    std::printf("Error: cannot start %s\n", path);
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot start: %s\n", std::strerror(reason));
    return false;
}
