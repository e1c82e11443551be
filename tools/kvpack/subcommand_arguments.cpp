/*
 * Splits a command's arguments by the option table, prints its help and opens the package file it
 * works on. parse stops at the first error and leaves it in the result, so callers look at help
 * and error before they use the operands.
 */
#include "subcommand_arguments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report.hpp"

namespace kvpack {

int usage(option_command command, const char *problem) {
    if (problem) {
        std::fprintf(stderr, "kvpack: %s\n", problem);
        write_help(stderr, command, false);
        return USAGE_ERROR;
    }
    write_help(stdout, command, false);
    return 0;
}

open_package::~open_package() {
    if (fd >= 0) ::close(fd);
}

bool open_for_reading(const char *path, open_package *package, int flags) {
    package->fd = ::open(path, flags);
    struct stat status;
    // When fstat fails after a successful open, the descriptor stays in package and its destructor
    // closes it.
    if (package->fd < 0 || ::fstat(package->fd, &status) != 0)
        return fail("cannot open %s: %s", path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("%s is not a regular file", path);
    package->size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool parsed_arguments::has(option_key flag) const {
    for (option_key f : flags)
        if (f == flag) return true;
    return false;
}

// The loop runs to the end so that the last of repeated options wins: `--key a --key b` gives b.
// The pointer leads into values and must not outlive this object.
const std::string *parsed_arguments::value(option_key option) const {
    const std::string *found = nullptr;
    for (const auto &[key, value] : values)
        if (key == option) found = &value;
    return found;
}

parsed_arguments parse(int argc, char **argv, option_command command) {
    parsed_arguments parsed;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone `-` and an empty argument are operands, and so is everything after `--`.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const option_spec *option = find_option(command, arg);
        if (!option) {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
        if (option->key == KEY_HELP || option->key == KEY_HELP_ALL) {
            parsed.help = true;
        } else if (!option->value_name) {
            parsed.flags.push_back(option->key);
        } else if (i + 1 >= argc) {
            parsed.error = arg + " needs a value";
            return parsed;
        } else {
            // The next argument is the value even when it starts with a dash.
            parsed.values.emplace_back(option->key, argv[++i]);
        }
    }
    return parsed;
}

}  // namespace kvpack
