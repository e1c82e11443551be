// The bridge's source: the body of the current compressed record, read out of
// the package file through a buffer of its own.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "extract/extract.hpp"
#include "lib/alloc/alloc.hpp"

namespace {

// Both extraction buffers come into being together and live for the whole run.
bool buffers_ready() {
    if (!extraction.read_buffer)
        extraction.read_buffer = static_cast<char *>(kv::chk_alloc(RECORD_SOURCE_BUFFER_SIZE));
    if (!extraction.script_buffer)
        extraction.script_buffer = static_cast<char *>(kv::chk_alloc(SCRIPT_SINK_BUFFER_SIZE));
    return extraction.read_buffer && extraction.script_buffer;
}

}  // namespace

void start_compressed_record(uint32_t length) {
    extraction.read_offset = static_cast<uint32_t>(lseek(extraction.package_fd, 0, SEEK_CUR));
    extraction.record_length = length;
    extraction.read_pos = 0;
    extraction.read_fill = 0;
}

int32_t record_source_read(bzunzip_context *, char *buffer, int32_t wanted) {
    if (!buffers_ready()) return 0;  // the allocator has said why; no input without a buffer
    if (wanted <= 0) return 0;

    int32_t delivered = 0;
    while (wanted > 0) {
        if (extraction.read_pos >= extraction.read_fill) {
            // Right after a refill no request reaches beyond the body; later
            // requests may run on past it, which the bridge never decodes.
            if (static_cast<uint32_t>(wanted) > extraction.record_length)
                wanted = static_cast<int32_t>(extraction.record_length);
            if (wanted == 0) break;
            lseek(extraction.package_fd, static_cast<off_t>(extraction.read_offset), SEEK_SET);
            ssize_t got = read(extraction.package_fd, extraction.read_buffer, RECORD_SOURCE_BUFFER_SIZE);
            extraction.read_fill = static_cast<int32_t>(got);
            if (got <= 0) break;
            extraction.read_pos = 0;
        }
        int32_t take = std::min(wanted, extraction.read_fill - extraction.read_pos);
        std::memcpy(buffer, extraction.read_buffer + extraction.read_pos, static_cast<size_t>(take));
        buffer += take;
        extraction.read_pos += take;
        extraction.read_offset += static_cast<uint32_t>(take);
        wanted -= take;
        delivered += take;
    }
    return delivered;
}
