#include "installer/look_action.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "inspect/inspect.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::install {

int run_look_action(const command_line &line, const char *invocation_name) {
    switch (line.action) {
    case ACTION_INSTALL: return 0;
    case ACTION_HELP: write_help(stdout, invocation_name ? invocation_name : "kvinstall"); return 0;
    case ACTION_VERSION: write_version(stdout); return 0;
    default: break;
    }
    ::umask(022);
    std::signal(SIGPIPE, SIG_IGN);
    open_own_package(invocation_name);
    const int fd = installer.package_fd;
    const uint64_t size = installer.package_size;
    unsigned problems = 0;
    switch (line.action) {
    case ACTION_LIST: {
        inspect::list_options options;
        options.name = installer.package_path;
        problems = inspect::list_package(fd, size, options, stdout);
        break;
    }
    case ACTION_CHECK:
        problems = inspect::check_package(fd, size, stdout, ::isatty(STDERR_FILENO) ? stderr : nullptr);
        std::printf("%s: %s\n", escape_control_characters(installer.package_path).c_str(),
                    problems == 0 ? "intact" : "DAMAGED");
        break;
    case ACTION_EXTRACT:
        return inspect::extract_package(fd, size, line.action_value, false, stdout, stderr);
    default: break;
    }
    return problems == 0 ? 0 : 1;
}

}  // namespace kv::install
