// Sink for setup scripts: joins the pieces of one bridge call into writes of
// up to one buffer each on the script file.
#include <algorithm>
#include <cstring>

#include "extract/extract.hpp"

namespace {

void report_write_failure(const char *message) {
    std::fputs(message, stderr);
    extraction.script_failed = 1;
}

// One item onto the script file. The stream may report a failed write only
// through its error flag, so that is what counts.
bool write_item(const char *bytes, int32_t count) {
    std::clearerr(extraction.script_file);
    size_t items = std::fwrite(bytes, static_cast<size_t>(count), 1, extraction.script_file);
    return items == 1 && !std::ferror(extraction.script_file);
}

}  // namespace

int32_t script_sink_write(bzunzip_context *, const char *bytes, int32_t count) {
    if (!extraction.script_buffer) {
        // The record source could not allocate the buffers; nothing can be kept.
        if (count > 0) report_write_failure("kvinstall: error writing to output stream\n");
        return count > 0 ? -1 : 0;
    }
    while (count > 0) {
        int32_t take = std::min(count, SCRIPT_SINK_BUFFER_SIZE - extraction.script_fill);
        std::memcpy(extraction.script_buffer + extraction.script_fill, bytes, static_cast<size_t>(take));
        extraction.script_fill += take;
        bytes += take;
        count -= take;
        if (extraction.script_fill == SCRIPT_SINK_BUFFER_SIZE) {
            // A full buffer that cannot be written stays for the next call.
            if (!write_item(extraction.script_buffer, SCRIPT_SINK_BUFFER_SIZE)) {
                report_write_failure("kvinstall: error writing to output stream\n");
                return -1;
            }
            extraction.script_fill = 0;
        }
    }
    if (extraction.script_fill == 0) return 0;
    if (!write_item(extraction.script_buffer, extraction.script_fill))
        report_write_failure("kvinstall: error writing to output stream(2)\n");
    extraction.script_fill = 0;
    return 0;
}
