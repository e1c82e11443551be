#include "installer/license.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::install {
namespace {

constexpr const char *LICENSE_QUESTION = "Do you accept the license? [yes/no] ";
constexpr size_t ANSWER_SIZE = 1024;
constexpr int DEFAULT_PAGE_ROWS = 24;
constexpr int PAGER_NOT_FOUND = 127;  // what a shell answers for a command it cannot find

// The text of every license record, in file order. Ends the process when a
// license body cannot be read whole: nobody can accept a text they did not see.
// A license record with no text still counts: the vendor wants an answer.
std::string read_license_text(uint64_t first_record, bool *found) {
    std::string text;
    *found = false;
    for (uint64_t offset = first_record; offset < installer.package_size;) {
        format::record_head head;
        // A head that cannot be read is the record walk's to report.
        if (!format::read_record_head(installer.package_fd, offset, &head)) break;
        if (head.type == format::RECORD_LICENSE) {
            *found = true;
            // Checked before anything is allocated for a length the file cannot hold.
            std::string body;
            if (format::next_record_offset(head) > installer.package_size ||
                (body.resize(head.length),
                 kv::pread_fully(installer.package_fd, body.data(), body.size(), format::record_body_offset(head)) !=
                     body.size())) {
                std::fflush(stdout);
                std::fputs("Premature EOF detected\n", stderr);
                installer_abort();
            }
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += body;
        }
        offset = format::next_record_offset(head);
    }
    return text;
}

// The text as it may reach the terminal, straight or through a pager (a
// pager such as more passes control characters on as they are): line feeds
// and tabs as they are, other control characters escaped.
std::string shown_on_terminal(std::string_view text) {
    std::string shown;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\n\t", start);
        if (end == std::string_view::npos) end = text.size();
        shown += kv::escape_control_characters(text.substr(start, end - start));
        if (end < text.size()) shown += text[end];
        start = end + 1;
    }
    if (!shown.empty() && shown.back() != '\n') shown += '\n';
    return shown;
}

int terminal_rows() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 2) return size.ws_row;
    return DEFAULT_PAGE_ROWS;
}

// A page at a time, for terminals without a pager: Enter shows the next
// page, "q" (or the end of input) goes straight to the question.
void page_it_ourselves(const std::string &text) {
    const int page = terminal_rows() - 1;
    int rows = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::fwrite(text.data() + start, 1, end - start, stdout);
        start = end;
        if (++rows < page || start >= text.size()) continue;
        rows = 0;
        std::fputs("--More-- (Enter: next page, q: skip to the question) ", stdout);
        std::fflush(stdout);
        char answer[ANSWER_SIZE];
        if (!std::fgets(answer, sizeof answer, stdin) || answer[0] == 'q' || answer[0] == 'Q') break;
    }
}

// Runs the pager with the text on its standard input. False when it could
// not be started, so that the caller shows the text itself.
bool run_pager(const std::string &pager, bool shell_command, const std::string &text) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // The pager owns the terminal while it runs: Ctrl-C is its business.
    struct sigaction ignore {}, old_interrupt {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_interrupt);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    const pid_t child = ::fork();
    if (child == 0) {
        ::sigaction(SIGINT, &old_interrupt, nullptr);
        ::sigaction(SIGQUIT, &old_quit, nullptr);
        ::dup2(pipe_ends[0], STDIN_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        if (shell_command) ::execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char *>(nullptr));
        else ::execl(pager.c_str(), pager.c_str(), static_cast<char *>(nullptr));
        ::_exit(PAGER_NOT_FOUND);
    }
    ::close(pipe_ends[0]);
    bool shown = false;
    if (child > 0) {
        // A pager that quits early closes the pipe: the write fails with
        // EPIPE (SIGPIPE is ignored), which is fine.
        kv::write_fully(pipe_ends[1], text.data(), text.size());
        ::close(pipe_ends[1]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        shown = !(WIFEXITED(status) && WEXITSTATUS(status) == PAGER_NOT_FOUND);
    } else {
        ::close(pipe_ends[1]);
    }
    ::sigaction(SIGINT, &old_interrupt, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return shown;
}

void show_license(const std::string &text) {
    std::fputs("\nPlease read the following license.\n\n", stdout);
    const std::string shown = shown_on_terminal(text);
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        bool shell_command = false;
        const std::string pager = choose_pager(std::getenv("PAGER"), std::getenv("PATH"), &shell_command);
        if (!pager.empty() && run_pager(pager, shell_command, shown)) return;
        page_it_ourselves(shown);
        return;
    }
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

[[noreturn]] void refuse_installation(const char *why) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvinstall: %s; nothing was installed\n", why);
    installer_abort();
}

}  // namespace

std::string choose_pager(const char *pager_variable, const char *path, bool *is_shell_command) {
    *is_shell_command = false;
    if (pager_variable && *pager_variable) {
        *is_shell_command = true;
        return pager_variable;
    }
    std::string_view directories = path ? path : "";
    for (const char *name : {"less", "more"}) {
        for (size_t start = 0; start <= directories.size();) {
            size_t end = directories.find(':', start);
            if (end == std::string_view::npos) end = directories.size();
            std::string_view directory = directories.substr(start, end - start);
            start = end + 1;
            // An empty entry means the working directory: never a place to
            // pick up a program from the package's surroundings.
            if (directory.empty() || directory[0] != '/') continue;
            std::string candidate = std::string(directory) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return {};
}

bool accepts_license(const char *answer) {
    std::string_view text = answer;
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    return text == "yes" || text == "y";
}

void accept_license(uint64_t first_record) {
    bool has_license = false;
    const std::string text = read_license_text(first_record, &has_license);
    if (!has_license || installer.license_accepted) return;
    if (installer.target_dir || installer.archive_to_stdout)
        refuse_installation("this package has a license; an unattended run must accept it with --accept-license");
    show_license(text);
    std::fputs(LICENSE_QUESTION, stdout);
    std::fflush(stdout);
    char answer[ANSWER_SIZE];
    const bool answered = std::fgets(answer, sizeof answer, stdin) != nullptr;
    if (!answered) std::fputc('\n', stdout);
    if (!answered || !accepts_license(answer)) refuse_installation("the license was not accepted");
}

}  // namespace kv::install
