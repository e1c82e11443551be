// What kvpack's commands after the build share: their usage lines (written
// from the option table), the split of options from operands by the same
// table, and opening the package they work on.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "command_options.hpp"

namespace kvpack {

constexpr int USAGE_ERROR = 2;

// With a problem: the problem and the command's help on standard error,
// USAGE_ERROR. Without: the help on standard output, 0.
int usage(option_command command, const char *problem);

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

// The command's options, as its rows in the table give them, split from
// operands.
struct parsed_arguments {
    std::vector<option_key> flags;                             // options without a value
    std::vector<std::pair<option_key, std::string>> values;  // options with one
    std::vector<std::string> operands;
    std::string error;
    bool help = false;

    bool has(option_key flag) const;
    const std::string *value(option_key option) const;
};

parsed_arguments parse(int argc, char **argv, option_command command);

}  // namespace kvpack
