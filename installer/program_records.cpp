// Setup-script records (type 11) and embedded-program records (type 7): the
// code is written to the temporary program file, run through the shell and
// removed. A file that cannot be prepared whole is never run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extract/record_runner.hpp"
#include "format/package_format.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/records.hpp"
#include "installer/temp_program.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::install {
namespace {

constexpr int SCRIPT_CREATE_MODE = 0700;  // not runnable before it is complete
constexpr mode_t SCRIPT_RUN_MODE = 0755;
constexpr int PROGRAM_MODE = 0755;
constexpr uint32_t COPY_CHUNK = 4096;

std::string working_directory() {
    std::string buffer(256, '\0');
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// The INSTALL_ROOT entry the environment holds now.
char *install_root_entry = nullptr;

// INSTALL_ROOT names the install directory; before one was chosen, the
// working directory, which is where archives unpack until then. The entry
// stays in the environment until a later script's entry replaces it; only
// then is the old one released.
bool export_install_root() {
    std::string root = installer.install_dir ? installer.install_dir : working_directory();
    std::string text = "INSTALL_ROOT=" + root;
    auto *entry = static_cast<char *>(kv::chk_alloc(static_cast<uint32_t>(text.size() + 1)));
    if (!entry) return false;
    std::memcpy(entry, text.c_str(), text.size() + 1);
    if (putenv(entry) != 0) {
        kv::chk_free(entry);
        return false;
    }
    kv::chk_free(install_root_entry);
    install_root_entry = entry;
    return true;
}

// Decompresses the record's body into the open script file. True when the
// whole script arrived in the file.
bool extract_script(FILE *script, uint32_t length, format::body_codec codec) {
    namespace ex = kv::extract;
    ex::record_result result = ex::extract_script_record(ex::extraction, installer.package_fd, length, script, codec);
    if (result == ex::RECORD_DECODER_UNAVAILABLE) installer_abort();
    bool extracted = result == ex::RECORD_WHOLE;
    if (extracted && std::fflush(script) != 0) {
        std::fputs(ex::OUTPUT_STREAM_ERROR_MESSAGE, stderr);
        extracted = false;
    }
    if (extracted) fchmod(fileno(script), SCRIPT_RUN_MODE);
    return extracted;
}

// Copies the record's body from the package into the program file.
bool copy_program(int program_fd, uint32_t length) {
    char chunk[COPY_CHUNK];
    for (uint32_t remaining = length; remaining > 0;) {
        uint32_t wanted = remaining < COPY_CHUNK ? remaining : COPY_CHUNK;
        size_t got = read_fully(installer.package_fd, chunk, wanted);
        if (got < wanted) {
            std::printf("Failed to read %d bytes from source\n", static_cast<int>(wanted));
            return false;
        }
        if (write_fully(program_fd, chunk, got) < got) {
            std::printf("Failed to write %d bytes from source\n", static_cast<int>(got));
            return false;
        }
        remaining -= wanted;
    }
    return true;
}

// Whoever runs an unattended installation learns of a failed setup only from
// the status, so there a program that fails fails the installation; a
// package may ask for the same in interactive runs.
bool programs_must_succeed() {
    if (installer.target_dir) return true;
    const char *value = std::getenv(kv::format::SCRIPTS_MUST_SUCCEED_VARIABLE);
    return value && *value && std::strcmp(value, "0") != 0;
}

// A program that ran: a non-zero status or a signal fails the installation
// where programs must succeed, with one line that names the record.
void judge_program_end(const char *what, int wait_status) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return;
    if (!programs_must_succeed()) return;
    installer.install_failed = 1;
    std::fflush(stdout);
    if (WIFSIGNALED(wait_status))
        std::fprintf(stderr, "kvinstall: record %u (%s) was killed by signal %d (%s)\n", installer.record_index, what,
                     WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
    else
        std::fprintf(stderr, "kvinstall: record %u (%s) exited with status %d\n", installer.record_index, what,
                     WEXITSTATUS(wait_status));
}

void run_and_judge(const std::string &path, const char *argument, start_kind kind, const char *what) {
    int wait_status = 0;
    if (!run_temp_program(path, argument, kind, &wait_status)) {
        installer.install_failed = 1;
        return;
    }
    judge_program_end(what, wait_status);
}

}  // namespace

void handle_setup_script_record(uint32_t length, format::body_codec codec) {
    if (!export_install_root()) {
        installer.install_failed = 1;  // the script would not know where to work
        return;
    }
    if (installer.archive_to_stdout) return;
    const temp_program program = open_temp_program(SCRIPT_CREATE_MODE);
    const std::string &path = program.path;

    if (!installer.quiet_output) std::printf("Extract script to %s\n", path.c_str());
    FILE *script = program.fd >= 0 ? fdopen(program.fd, "w") : nullptr;
    if (!script) {
        std::printf("Error: cannot create script file %s\n", path.c_str());
        installer_abort();
    }
    bool extracted = extract_script(script, length, codec);
    if (std::fclose(script) != 0 && extracted) {
        std::fputs(kv::extract::OUTPUT_STREAM_ERROR_MESSAGE, stderr);
        extracted = false;
    }

    if (installer.debug_pause) {
        std::printf("%s created...waiting\n", path.c_str());
        std::fflush(stdout);
        std::system("sh -i");
    }
    // An incomplete script is left for inspection and never run.
    if (!extracted) {
        installer.install_failed = 1;
        return;
    }
    run_and_judge(path, nullptr, START_AS_SCRIPT, "setup script");
}

void handle_embedded_program_record(uint32_t length) {
    const temp_program program = open_temp_program(PROGRAM_MODE);
    const std::string &path = program.path;
    const int fd = program.fd;
    if (fd < 0) {
        std::printf("Error: cannot create temp output file: %s\n", path.c_str());
        installer_abort();
    }
    bool copied = copy_program(fd, length);
    if (close(fd) != 0 && copied) {
        std::perror("Cannot close");
        copied = false;
    }
    if (!copied) {
        installer.install_failed = 1;
        return;
    }
    run_and_judge(path, installer.quiet_install ? "/quiet" : nullptr, START_AS_PROGRAM, "embedded program");
}

}  // namespace kv::install
