// Welcome record: shows the text word-wrapped, then asks for the install
// directory, offers to create it, and makes it the working directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/messages.hpp"
#include "installer/records.hpp"
#include "installer/word_wrap.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/filename/mkdir.hpp"
#include "lib/wild/wild.hpp"

namespace kv::install {
namespace {

constexpr const char *DEFAULT_INSTALL_DIR = "/usr/local/kelvo";
constexpr size_t ANSWER_SIZE = 4096;
constexpr size_t LINE_SIZE = 1024;
constexpr int LINE_LIMIT = 1022;  // characters per read; longer lines come in pieces
constexpr size_t TEXT_CHUNK = 1024;

void show_welcome_text(uint32_t length) {
    char chunk[TEXT_CHUNK];
    int column = 0;
    std::string wrapped;
    uint32_t remaining = length;
    while (remaining > 0) {
        const size_t wanted = remaining < TEXT_CHUNK ? remaining : TEXT_CHUNK;
        if (read_fully(installer.package_fd, chunk, wanted) < wanted) {
            std::fflush(stdout);
            std::fputs("Premature EOF detected\n", stderr);
            installer_abort();
        }
        remaining -= static_cast<uint32_t>(wanted);
        // Quiet unattended runs ask nothing, so the text introduces nothing.
        if (installer.archive_to_stdout || (installer.quiet_output && installer.target_dir)) continue;
        wrapped.clear();
        word_wrap_chunk(chunk, wanted, &column, wrapped);
        std::fwrite(wrapped.data(), 1, wrapped.size(), stdout);
    }
}

// One line of standard input; false at the end of input.
bool read_answer_line(char *line) {
    std::fflush(stdout);
    return std::fgets(line, LINE_LIMIT + 1, stdin) != nullptr;
}

void ask_for_install_dir(char *answer) {
    std::printf("Directory where to install software [%s]: ", answer);
    char line[LINE_SIZE];
    if (read_answer_line(line) && line[0] != '\0' && line[0] != '\n') {
        std::snprintf(answer, ANSWER_SIZE, "%s", line);
        size_t len = std::strlen(answer);
        if (len > 0 && answer[len - 1] == '\n') answer[len - 1] = '\0';
    }
}

// Asks whether to create a missing install directory; the end of input counts as yes.
void confirm_creation(const char *dir) {
    std::printf("\nThe install directory [%s] does not exist.\n", dir);
    std::printf("Do you wish to create it [y/n] ? ");
    char line[LINE_SIZE];
    if (read_answer_line(line) && line[0] != 'y' && line[0] != 'Y') {
        std::printf("\nInstallation aborted. Please try again.\n");
        installer_abort();
    }
}

}  // namespace

void handle_welcome_record(uint32_t length) {
    char answer[ANSWER_SIZE];
    // The package may name its own default (kvpack build --default-dir).
    const char *default_dir = std::getenv(format::DEFAULT_DIR_VARIABLE);
    std::snprintf(answer, sizeof answer, "%s", default_dir && *default_dir ? default_dir : DEFAULT_INSTALL_DIR);

    if (length > 0) show_welcome_text(length);
    std::fflush(stdout);
    // An unattended install entered its directory at the start: no questions.
    if (installer.archive_to_stdout || installer.target_dir) return;

    ask_for_install_dir(answer);

    char *dir = kv::simplify_and_expand_filename(answer);
    if (!dir) {
        // Only an allocation failure gets here; there is no name to use.
        std::printf("%s\n", CREATE_INSTALL_DIR_FAILED);
        installer_abort();
    }
    kv::chk_free_safe(installer.install_dir);
    installer.install_dir = dir;

    struct stat status;
    if (::stat(dir, &status) != 0) {
        confirm_creation(dir);
        if (kv::port_mkdir(dir, 0755) < 0)
            fail_install_dir(CREATE_INSTALL_DIR_FAILED, dir, errno);
    }
    if (::chdir(dir) != 0) fail_install_dir(SWITCH_INSTALL_DIR_FAILED, dir, errno);

    // Everything after this runs in the install directory, so relative names
    // typed later (another welcome record's answer) resolve against it too.
    kv::get_cwd_changed_directory();
}

}  // namespace kv::install
