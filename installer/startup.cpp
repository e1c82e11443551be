#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/decoder.hpp"
#include "extract/record_runner.hpp"
#include "format/elf_arch.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"

namespace kv::install {
namespace {

constexpr int INSTALLER_VERSION_MAJOR = 1;
constexpr int INSTALLER_VERSION_MINOR = 7;
constexpr const char *COPYRIGHT_NOTICE = "Copyright (c) Kelvo Software. All rights reserved.";

void locate_package_file(const char *invocation_name) {
    if (installer.package_path) return;  // "-program" named it
    installer.package_path = kv::find_exec_path(std::getenv("PATH"), invocation_name);
    if (installer.package_path) return;
    std::printf("Error: couldn't locate directory where the install binary is\n"
                "       being run from. Please ensure you are in the same directory\n"
                "       as %s when you run it.\n",
                invocation_name);
    installer_abort();
}

void open_package_file() {
    struct stat status;
    bool have_size = ::stat(installer.package_path, &status) == 0;
    installer.package_fd = ::open(installer.package_path, O_RDONLY);
    if (installer.package_fd < 0) {
        int error = errno;
        std::printf("Error: cannot open file to extract the package.\n"
                    "       File: %s\n",
                    installer.package_path);
        std::fflush(stdout);  // keep the two streams in order on a terminal
        std::fprintf(stderr, "Cannot open: %s\n", std::strerror(error));
        installer_abort();
    }
    // The file may have been replaced between the two calls; the open one counts.
    if (!have_size && ::fstat(installer.package_fd, &status) != 0) status.st_size = 0;
    installer.package_size = static_cast<uint64_t>(status.st_size);
}

void write_banner() {
    if (installer.quiet_output) return;
    int written = std::fprintf(stderr,
                               "KVINSTALL v%d.%03d %s\n\n"
                               "Verifying package file: %s\n"
                               "This may take a moment...\n",
                               INSTALLER_VERSION_MAJOR, INSTALLER_VERSION_MINOR, COPYRIGHT_NOTICE,
                               installer.package_path);
    if (written < 0) installer_abort();
}

}  // namespace

void occupy_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Read-only: reading gives end of input, and writing fails as it
        // would on the closed descriptor, but no file we open later can
        // become standard input, output or error.
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

void separate_archive_output() {
    if (!installer.archive_to_stdout) return;
    std::fflush(stdout);
    // Not inherited by child programs: nothing of theirs can reach the archive.
    int archive_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (archive_fd < 0) return;
    FILE *archive = ::fdopen(archive_fd, "w");
    if (!archive || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (archive) std::fclose(archive);
        else ::close(archive_fd);
        return;
    }
    kv::extract::extraction.archive_output = archive;
}

const char *choose_temp_dir() {
    // An empty value names no directory: taken as given, it would put the
    // temporary program file at the root, "/kvinstall-temp.exe".
    for (const char *variable : {"TEMP", "TMP"})
        if (const char *value = std::getenv(variable); value && *value) return value;
    return ".";
}

void start_up(int32_t flags, const char *invocation_name) {
    occupy_closed_standard_descriptors();
    separate_archive_output();
    // argv[0] may be missing when the program was started with an empty vector.
    if (!invocation_name) invocation_name = "";
    installer.temp_dir = kv::chk_strdup(choose_temp_dir());
    if (!installer.temp_dir) installer_abort();
    if (flags & KVINSTALL_QUIET) installer.quiet_install = 1;
    // KVINSTALL_THREADS is the user's setting: read before the package's
    // environment records can change the variable.
    kv::extract::extraction.decoder_threads = kv::extract::decoder_threads();
    ::umask(022);
    std::signal(SIGPIPE, SIG_IGN);
    open_own_package(invocation_name);
    write_banner();
}

void open_own_package(const char *invocation_name) {
    if (!invocation_name) invocation_name = "";
    locate_package_file(invocation_name);
    open_package_file();
}

// The second line names the machine this installer program was compiled
// for: packages are built for one architecture each.
void write_version(FILE *out) {
    std::fprintf(out, "KVINSTALL v%d.%03d %s\narchitecture: %s\n", INSTALLER_VERSION_MAJOR, INSTALLER_VERSION_MINOR,
                 COPYRIGHT_NOTICE, kv::format::BUILD_ARCH);
}

}  // namespace kv::install
