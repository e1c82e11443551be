// The --threads option of kvpack's commands: how many threads compress
// (build) or decode (list, verify, extract). The result is the same whatever
// the number; only the time differs.
#pragma once

namespace kvpack {

constexpr int MAX_THREADS = 64;

// True when text is a whole number from 1 to MAX_THREADS, stored in *threads.
bool parse_thread_count(const char *text, int *threads);

}  // namespace kvpack
