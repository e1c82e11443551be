/*
 * Reads a decimal thread count from 1 to MAX_THREADS and leaves *threads untouched when the text
 * is refused.
 */
#include "thread_count.hpp"

#include <cerrno>
#include <cstdlib>

namespace kvpack {

bool parse_thread_count(const char *text, int *threads) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Refuses overflow, text without digits, trailing characters as in "4x", and values out of
    // range.
    if (errno != 0 || end == text || *end != 0 || value < 1 || value > MAX_THREADS) return false;
    *threads = static_cast<int>(value);
    return true;
}

}  // namespace kvpack
