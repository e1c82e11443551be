/*
 * Prints a failure as one prefixed line on standard error and hands back false.
 */
#include "report.hpp"

#include <cstdarg>
#include <cstdio>

namespace kvpack {

bool fail(const char *format, ...) {
    std::fputs("kvpack: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return false;
}

}  // namespace kvpack
