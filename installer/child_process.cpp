#include "installer/child_process.hpp"
#include "installer/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/io/fd_io.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels that make memory files unexecutable by default ask for it
#endif

namespace {

constexpr const char *SYSTEM_SHELL = "/bin/sh";
// As much of a file's head as the kernel reads for its "#!" line.
constexpr size_t INTERPRETER_LINE_LIMIT = 256;
constexpr size_t MEMORY_COPY_CHUNK = 64 * 1024;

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

// How the child becomes the program; everything it needs is prepared before
// the fork.
struct launch {
    enum method { SEARCH_LIKE_SHELL, EXACT_FILE, FROM_MEMORY } method;
    const char *file;              // SEARCH_LIKE_SHELL, EXACT_FILE
    int memory_fd;                 // FROM_MEMORY
    char *const *argv;
    char *const *shell_argv;       // FROM_MEMORY: for bytes the kernel takes for no program
};

// In the child: only async-signal-safe calls. execvp falls back to /bin/sh
// for a file without a recognised program header, and a path that holds a
// "/" is never searched along PATH; a program started from memory falls back
// the same way. An exec failure reaches the parent as the errno value
// through report_fd, which closes on a successful exec.
[[noreturn]] void exec_child(const launch &how, const terminal_signals &saved, int report_fd) {
    restore_terminal_signals(saved);
    switch (how.method) {
    case launch::SEARCH_LIKE_SHELL:
        ::execvp(how.file, how.argv);
        break;
    case launch::EXACT_FILE:
        ::execv(how.file, how.argv);
        break;
    case launch::FROM_MEMORY:
        ::fexecve(how.memory_fd, how.argv, environ);
        if (errno == ENOEXEC) ::execv(SYSTEM_SHELL, how.shell_argv);
        break;
    }
    int reason = errno;
    (void)!::write(report_fd, &reason, sizeof reason);
    ::_exit(127);
}

// Starts the child, waits for it and returns 0, or the errno value of what
// kept it from starting.
int start_and_wait(const launch &how, int *wait_status) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    terminal_signals saved;
    ignore_terminal_signals(&saved);
    pid_t child = ::fork();
    if (child == 0) exec_child(how, saved, report[1]);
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
    return child < 0 ? fork_error : exec_error;
}

class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The file's head, as far as a "#!" line can reach; false with errno set
// when the file cannot be read.
bool read_head(const char *path, std::string *head) {
    file_descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    head->assign(INTERPRETER_LINE_LIMIT, '\0');
    ssize_t got;
    do got = ::read(file.get(), head->data(), head->size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    head->resize(static_cast<size_t>(got));
    return true;
}

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// An anonymous in-memory copy of the file that may be executed, or -1 with
// errno set. Kernels from before MFD_EXEC refuse the flag as unknown, and
// their memory files can be executed without it.
int executable_memory_copy(const char *path) {
    file_descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return -1;
    int memory = ::memfd_create(base_name(path), MFD_CLOEXEC | MFD_EXEC);
    if (memory < 0 && errno == EINVAL) memory = ::memfd_create(base_name(path), MFD_CLOEXEC);
    if (memory < 0) return -1;
    std::vector<char> chunk(MEMORY_COPY_CHUNK);
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return memory;
        if (got < 0) break;
        if (kv::write_fully(memory, chunk.data(), static_cast<size_t>(got)) < static_cast<size_t>(got)) break;
    }
    const int error = errno;
    ::close(memory);
    errno = error;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

interpreter_line parse_interpreter_line(std::string_view head) {
    if (!head.starts_with("#!")) return {};
    std::string_view line = head.substr(2);
    line = trim_blanks(line.substr(0, line.find('\n')));
    size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    return {std::string(line.substr(0, end)), std::string(trim_blanks(line.substr(end)))};
}

bool run_program_and_wait(const char *path, const char *argument, int *wait_status) {
    char *argv[] = {const_cast<char *>(path), const_cast<char *>(argument), nullptr};
    const int reason = start_and_wait({launch::SEARCH_LIKE_SHELL, path, -1, argv, nullptr}, wait_status);
    if (reason == 0) return true;
    std::printf("Error: cannot start %s\n", path);
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot start: %s\n", std::strerror(reason));
    return false;
}

int run_program_without_executing_it(const char *path, const char *argument, start_kind kind, int *wait_status) {
    std::string head;
    errno = 0;
    if (!read_head(path, &head)) return errno ? errno : EIO;
    const interpreter_line line = parse_interpreter_line(head);
    std::vector<char *> argv;
    auto add = [&argv](const char *word) { argv.push_back(const_cast<char *>(word)); };

    if (!line.interpreter.empty() || kind == START_AS_SCRIPT) {
        // The interpreter is given the file to read, as the kernel would give it.
        const char *interpreter = line.interpreter.empty() ? SYSTEM_SHELL : line.interpreter.c_str();
        add(interpreter);
        if (!line.argument.empty()) add(line.argument.c_str());
        add(path);
        if (argument) add(argument);
        add(nullptr);
        return start_and_wait({launch::EXACT_FILE, interpreter, -1, argv.data(), nullptr}, wait_status);
    }

    file_descriptor memory(executable_memory_copy(path));
    if (memory.get() < 0) return errno;
    char *shell_argv[] = {const_cast<char *>(SYSTEM_SHELL), const_cast<char *>(path), const_cast<char *>(argument),
                          nullptr};
    add(path);
    if (argument) add(argument);
    add(nullptr);
    return start_and_wait({launch::FROM_MEMORY, nullptr, memory.get(), argv.data(), shell_argv}, wait_status);
}
