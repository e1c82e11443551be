// What kvpack's commands after the build share: their usage lines, the
// split of options from operands, and opening the package they work on.
#pragma once

#include <cstdint>
#include <fcntl.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvpack {

constexpr int USAGE_ERROR = 2;

// With a problem: the problem and the help on standard error, USAGE_ERROR.
// Without: the help on standard output, 0.
int usage(const char *help, const char *problem);

bool is_help(const char *arg);

struct open_package {
    int fd = -1;
    uint64_t size = 0;
    open_package() = default;
    open_package(const open_package &) = delete;
    open_package &operator=(const open_package &) = delete;
    ~open_package();
};

// Opens a regular file; false after saying why.
bool open_for_reading(const char *path, open_package *package, int flags = O_RDONLY);

// Splits options (from the given set, some taking a value) from operands.
struct parsed_arguments {
    std::vector<std::string> flags;                             // options without a value
    std::vector<std::pair<std::string, std::string>> values;  // options with one
    std::vector<std::string> operands;
    std::string error;
    bool help = false;

    bool has(const char *flag) const;
    const std::string *value(const char *option) const;
};

parsed_arguments parse(int argc, char **argv, std::initializer_list<const char *> flags,
                       std::initializer_list<const char *> with_value);

}  // namespace kvpack
