// A one-line progress display on standard error while a tree is packed:
// files and bytes done, rate and time left. Only drawn on a terminal, at most
// a few times a second, and ended with a line feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvpack {

struct progress_meter {
    bool enabled = false;
    std::string label;
    uint64_t total_files = 0, total_bytes = 0;
    uint64_t files = 0, bytes = 0;
    std::chrono::steady_clock::time_point started, last_drawn;
    bool drawn = false;
};

// enabled: whether to draw at all (a terminal, and not --quiet).
void progress_begin(progress_meter *meter, bool enabled, const std::string &label, uint64_t total_files,
                    uint64_t total_bytes);
void progress_advance(progress_meter *meter, uint64_t files, uint64_t bytes);
void progress_end(progress_meter *meter);

// The line as drawn, for given amounts and elapsed seconds (tests use it).
std::string progress_line(const std::string &label, uint64_t files, uint64_t total_files, uint64_t bytes,
                          uint64_t total_bytes, double seconds);

}  // namespace kvpack
