// Sink for the "-gz" mode: the decompressed archive, unchanged, on standard
// output. Whoever reads it must get all of it or learn that they did not: a
// write that fails (the reader quit, the disk is full, the stream is closed)
// stops the record.
#include <cerrno>
#include <cstring>

#include "extract/record_runner.hpp"

namespace kv::extract {

void report_stdout_failure(int error) {
    std::fprintf(stderr, "kvinstall: cannot write to standard output: %s\n", std::strerror(error));
}

FILE *archive_output(const extraction_state &state) { return state.archive_output ? state.archive_output : stdout; }

int32_t stdout_sink_write(extraction_state &state, const char *bytes, int32_t count) {
    if (count <= 0) return 0;
    if (std::fwrite(bytes, static_cast<size_t>(count), 1, archive_output(state)) != 1) {
        report_stdout_failure(errno);
        return BZUNZIP_STOP;
    }
    return 0;
}

}  // namespace kv::extract
