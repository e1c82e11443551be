#include "subcommand_arguments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report.hpp"

namespace kvpack {

int usage(const char *help, const char *problem) {
    if (problem) {
        std::fprintf(stderr, "kvpack: %s\n", problem);
        std::fputs(help, stderr);
        return USAGE_ERROR;
    }
    std::fputs(help, stdout);
    return 0;
}

bool is_help(const char *arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

open_package::~open_package() {
    if (fd >= 0) ::close(fd);
}

bool open_for_reading(const char *path, open_package *package, int flags) {
    package->fd = ::open(path, flags);
    struct stat status;
    if (package->fd < 0 || ::fstat(package->fd, &status) != 0)
        return fail("cannot open %s: %s", path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("%s is not a regular file", path);
    package->size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool parsed_arguments::has(const char *flag) const {
    for (const std::string &f : flags)
        if (f == flag) return true;
    return false;
}

const std::string *parsed_arguments::value(const char *option) const {
    const std::string *found = nullptr;
    for (const auto &[name, value] : values)
        if (name == option) found = &value;
    return found;
}

parsed_arguments parse(int argc, char **argv, std::initializer_list<const char *> flags,
                       std::initializer_list<const char *> with_value) {
    parsed_arguments parsed;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (is_help(argv[i])) {
            parsed.help = true;
            continue;
        }
        bool known = false;
        for (const char *flag : flags)
            if (arg == flag) {
                parsed.flags.push_back(arg);
                known = true;
            }
        for (const char *option : with_value)
            if (arg == option) {
                if (i + 1 >= argc) {
                    parsed.error = arg + " needs a value";
                    return parsed;
                }
                parsed.values.emplace_back(arg, argv[++i]);
                known = true;
            }
        if (!known) {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
    }
    return parsed;
}

}  // namespace kvpack
