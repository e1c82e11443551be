/*
 * Turns the command line into at most one look-only action and carries it out. Parsing only fills
 * an inspect_request; running it deals with a usage error first, then with help and version, which
 * need no package, and only then opens the package. Opening fills the shared installer state that
 * the descriptor, size and path are read from, so nothing may use them earlier.
 */
#include "installer/inspect_options.hpp"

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
namespace {

constexpr int USAGE_ERROR = 2;

// Serves as a printf format with the invocation name as its one argument, so a literal percent
// sign added here must be doubled.
const char HELP_TEXT[] =
    "Usage: %s [OPTION]...\n"
    "Installs the software this file carries: it checks itself, asks where to\n"
    "install, unpacks there and runs the setup script.\n"
    "\n"
    "Options of the installation:\n"
    "  -d              open an interactive shell before each setup script runs\n"
    "  -gz             write the archives, decompressed, to standard output\n"
    "                  instead of installing them\n"
    "  -program PATH   take the package from PATH instead of this file\n"
    "  -quiet          run embedded programs with the argument /quiet\n"
    "\n"
    "Looking inside first (nothing is installed, nothing of the package runs):\n"
    "  --help          this text\n"
    "  --version       the installer's name and version\n"
    "  --list          the header and every record with its content\n"
    "  --check         a complete check of the package, one line per problem;\n"
    "                  exit status 1 when there is any\n"
    "  --extract DIR   the archives into DIR (created if missing), as the\n"
    "                  installer would unpack them\n"
    "\n"
    "A package cannot vouch for itself: to check who made it, use a trusted\n"
    "kvpack (kvpack verify --key NAME.pub FILE).\n";

}  // namespace

inspect_request parse_inspect_options(int argc, char **argv) {
    inspect_request request = {INSPECT_NONE, nullptr, nullptr};
    // Later actions leave the first in place: "--list --check" lists.
    auto take = [&](inspect_action action) {
        if (request.action == INSPECT_NONE) request.action = action;
    };
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') break;
        if (std::strcmp(arg, "-program") == 0) {
            ++i;  // its value, whatever it looks like
        } else if (std::strcmp(arg, "--help") == 0) {
            take(INSPECT_HELP);
        } else if (std::strcmp(arg, "--version") == 0) {
            take(INSPECT_VERSION);
        } else if (std::strcmp(arg, "--list") == 0) {
            take(INSPECT_LIST);
        } else if (std::strcmp(arg, "--check") == 0) {
            take(INSPECT_CHECK);
        } else if (std::strcmp(arg, "--extract") == 0) {
            if (i + 1 >= argc) {
                // Set even when an earlier action was taken, so "--list --extract" ends as a usage
                // error, not a listing.
                request.error = "--extract needs a directory";
                take(INSPECT_EXTRACT);
                break;
            }
            // Tested before take() changes the action, so only a winning --extract stores its
            // directory. In "--check --extract D" extract_dir stays null, yet D is still skipped
            // below, because an argument without a dash would end the parse.
            if (request.action == INSPECT_NONE) request.extract_dir = argv[i + 1];
            take(INSPECT_EXTRACT);
            ++i;
        }
    }
    return request;
}

int run_inspect_action(const inspect_request &request, const char *invocation_name) {
    const char *name = invocation_name ? invocation_name : "kvinstall";
    if (request.error) {
        std::fprintf(stderr, "%s: %s (try --help)\n", name, request.error);
        return USAGE_ERROR;
    }
    switch (request.action) {
    case INSPECT_NONE: return 0;
    case INSPECT_HELP: std::printf(HELP_TEXT, escape_control_characters(name).c_str()); return 0;
    case INSPECT_VERSION: write_version(stdout); return 0;
    default: break;
    }
    ::umask(022);
    // A reader that closes the pipe early now makes writes fail instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Ends the process with status 1 on failure, so the fields read next describe an open package.
    open_own_package(invocation_name);
    const int fd = installer.package_fd;
    const uint64_t size = installer.package_size;
    unsigned problems = 0;
    switch (request.action) {
    case INSPECT_LIST: {
        inspect::list_options options;
        options.name = installer.package_path;
        problems = inspect::list_package(fd, size, options, stdout);
        break;
    }
    case INSPECT_CHECK:
        problems = inspect::check_package(fd, size, stdout, ::isatty(STDERR_FILENO) ? stderr : nullptr);
        std::printf("%s: %s\n", escape_control_characters(installer.package_path).c_str(),
                    problems == 0 ? "intact" : "DAMAGED");
        break;
    case INSPECT_EXTRACT:
        return inspect::extract_package(fd, size, request.extract_dir, false, stdout, stderr);
    default: break;
    }
    // Folded to 0 or 1 because an exit status keeps only eight bits: a count of 256 returned as it
    // is would read as success.
    return problems == 0 ? 0 : 1;
}

}  // namespace kv::install
