#include "installer/look_action.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extract/parallel_bunzip.hpp"
#include "inspect/inspect.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/lifecycle.hpp"
#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"
#include "lib/signal/interrupt.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::install {
namespace {

// "--version" of a named package says what it installs as well. The package
// file is only looked at when it can be found quietly.
void write_package_identity(const char *invocation_name) {
    // The search's result is ours to free; -program's path is not.
    char *found = installer.package_path || !invocation_name
                      ? nullptr
                      : kv::find_exec_path(std::getenv("PATH"), invocation_name);
    // When both sources are null, found is null too, so the early return below leaves nothing to
    // free.
    const char *path = installer.package_path ? installer.package_path : found;
    if (!path) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // path may point into found, so neither may be used after this line. Freeing before the check
    // of fd covers a failed open as well.
    kv::chk_free(found);
    struct stat status {};
    if (fd < 0) return;
    std::string name, version;
    // Only the name decides whether an identity was read, so the version printed here can be
    // empty.
    if (::fstat(fd, &status) == 0 && read_package_identity(fd, static_cast<uint64_t>(status.st_size), &name, &version))
        std::printf("Package: %s %s\n", kv::escape_control_characters(name).c_str(),
                    kv::escape_control_characters(version).c_str());
    ::close(fd);
}

}  // namespace

int run_look_action(const command_line &line, const char *invocation_name) {
    switch (line.action) {
    case ACTION_INSTALL: return 0;
    case ACTION_HELP: write_help(stdout, invocation_name ? invocation_name : "kvinstall"); return 0;
    case ACTION_VERSION:
        write_version(stdout);
        write_package_identity(invocation_name);
        return 0;
    default: break;
    }
    ::umask(022);
    std::signal(SIGPIPE, SIG_IGN);
    open_own_package(invocation_name);
    const int fd = installer.package_fd;
    const uint64_t size = installer.package_size;
    // Looks decode on the threads an installation would use (KVINSTALL_THREADS).
    const int threads = kv::extract::decoder_threads();
    unsigned problems = 0;
    switch (line.action) {
    case ACTION_LIST: {
        inspect::list_options options;
        options.name = installer.package_path;
        if (line.json_output) options.format = inspect::LIST_JSON;
        options.threads = threads;
        problems = inspect::list_package(fd, size, options, stdout);
        break;
    }
    case ACTION_CHECK:
        problems = inspect::check_package(fd, size, stdout, ::isatty(STDERR_FILENO) ? stderr : nullptr, threads);
        std::printf("%s: %s\n", escape_control_characters(installer.package_path).c_str(),
                    problems == 0 ? "intact" : "DAMAGED");
        break;
    case ACTION_EXTRACT:
        // An interrupt leaves no temporary file of the writer in DIR.
        kv::handle_interrupts({});
        return inspect::extract_package(fd, size, line.action_value, false, stdout, stderr, threads);
    default: break;
    }
    return problems == 0 ? 0 : 1;
}

}  // namespace kv::install
