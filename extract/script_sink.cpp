// Sink for setup scripts: joins the pieces of one bridge call into writes of
// up to one buffer each on the script file.
#include <algorithm>
#include <cstring>

#include "extract/record_runner.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::extract {

namespace {

constexpr const char *REST_WRITE_ERROR_MESSAGE = "kvinstall: error writing to output stream(2)\n";

void report_write_failure(extraction_state &state, const char *message) {
    std::fputs(message, stderr);
    state.script_failed = 1;
}

// One item onto the script file. The stream may report a failed write only
// through its error flag, so that is what counts.
bool write_item(FILE *file, const char *bytes, int32_t count) {
    std::clearerr(file);
    size_t items = std::fwrite(bytes, static_cast<size_t>(count), 1, file);
    return items == 1 && !std::ferror(file);
}

}  // namespace

bool script_sink_ready(extraction_state &state) {
    if (!state.script_buffer) state.script_buffer.reset(static_cast<char *>(kv::chk_alloc(SCRIPT_SINK_BUFFER_SIZE)));
    return state.script_buffer != nullptr;
}

int32_t script_sink_write(extraction_state &state, const char *bytes, int32_t count) {
    if (!state.script_buffer) {
        // The record source could not allocate the buffers; nothing can be kept.
        if (count > 0) report_write_failure(state, OUTPUT_STREAM_ERROR_MESSAGE);
        return count > 0 ? -1 : 0;
    }
    while (count > 0) {
        int32_t take = std::min(count, SCRIPT_SINK_BUFFER_SIZE - state.script_fill);
        std::memcpy(state.script_buffer.get() + state.script_fill, bytes, static_cast<size_t>(take));
        state.script_fill += take;
        bytes += take;
        count -= take;
        if (state.script_fill == SCRIPT_SINK_BUFFER_SIZE) {
            // A full buffer that cannot be written stays for the next call.
            if (!write_item(state.script_file, state.script_buffer.get(), SCRIPT_SINK_BUFFER_SIZE)) {
                report_write_failure(state, OUTPUT_STREAM_ERROR_MESSAGE);
                return -1;
            }
            state.script_fill = 0;
        }
    }
    if (state.script_fill == 0) return 0;
    if (!write_item(state.script_file, state.script_buffer.get(), state.script_fill))
        report_write_failure(state, REST_WRITE_ERROR_MESSAGE);
    state.script_fill = 0;
    return 0;
}

}  // namespace kv::extract
