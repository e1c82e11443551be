/*
 * Keeps running totals of files and bytes and shows them as one terminal line that is drawn over
 * itself. progress_begin must come first, since it resets the meter and stamps the start time.
 * progress_advance then adds to the totals and draws when the interval has passed, and
 * progress_end draws the last state and ends the line. The text itself comes from progress_line,
 * which depends on its arguments alone.
 */
#include "progress.hpp"

#include <cstdio>

namespace kvpack {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string minutes_and_seconds(double seconds) {
    // Rounded before it is split, so 59.6 seconds gives 60 and prints as "1:00", never as "0:60".
    auto whole = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
    return text;
}

void draw(progress_meter *meter) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - meter->started).count();
    std::string line = progress_line(meter->label, meter->files, meter->total_files, meter->bytes,
                                     meter->total_bytes, seconds);
    // Blanks after the line wipe what a longer earlier line left.
    std::fprintf(stderr, "\r%s   ", line.c_str());
    std::fflush(stderr);
    meter->drawn = true;
    meter->last_drawn = std::chrono::steady_clock::now();
}

}  // namespace

std::string progress_line(const std::string &label, uint64_t files, uint64_t total_files, uint64_t bytes,
                          uint64_t total_bytes, double seconds) {
    std::string line = "kvpack: " + label + ": " + std::to_string(files) + "/" + std::to_string(total_files) +
                       " files, " + megabytes(bytes) + " of " + megabytes(total_bytes);
    // Without elapsed time or bytes there is no rate, and the time left would be divided by zero.
    if (seconds <= 0 || bytes == 0) return line;
    double rate = static_cast<double>(bytes) / seconds;
    line += ", " + megabytes(static_cast<uint64_t>(rate)) + "/s";
    // With 30 of 90 MB done in 10 seconds the rate is 3 MB/s, so the line ends in "0:20 left". The
    // test also keeps the unsigned subtraction from wrapping when more bytes arrive than were
    // announced.
    if (bytes < total_bytes) line += ", " + minutes_and_seconds(static_cast<double>(total_bytes - bytes) / rate) + " left";
    return line;
}

void progress_begin(progress_meter *meter, bool enabled, const std::string &label, uint64_t total_files,
                    uint64_t total_bytes) {
    *meter = {};
    meter->enabled = enabled;
    meter->label = label;
    meter->total_files = total_files;
    meter->total_bytes = total_bytes;
    // Counting from now delays the first drawing by one interval, so a short run shows only its
    // final line.
    meter->started = meter->last_drawn = std::chrono::steady_clock::now();
}

void progress_advance(progress_meter *meter, uint64_t files, uint64_t bytes) {
    meter->files += files;
    meter->bytes += bytes;
    if (!meter->enabled) return;
    if (std::chrono::steady_clock::now() - meter->last_drawn >= REDRAW_INTERVAL) draw(meter);
}

void progress_end(progress_meter *meter) {
    if (!meter->enabled) return;
    draw(meter);
    std::fputc('\n', stderr);
}

}  // namespace kvpack
