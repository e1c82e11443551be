// The bridge's source: the body of the current compressed record, read out of
// the package file through a buffer of its own.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extract/record_runner.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::extract {

namespace {

// Both extraction buffers come into being together and live as long as the state.
bool buffers_ready(extraction_state &state) {
    if (!state.read_buffer) state.read_buffer.reset(static_cast<char *>(kv::chk_alloc(RECORD_SOURCE_BUFFER_SIZE)));
    return state.read_buffer && script_sink_ready(state);
}

}  // namespace

void start_compressed_record(extraction_state &state, int package_fd, uint32_t length) {
    state.package_fd = package_fd;
    const off_t position = lseek(package_fd, 0, SEEK_CUR);
    state.read_offset = position < 0 ? 0 : static_cast<uint64_t>(position);
    state.record_left = length;
    state.read_pos = 0;
    state.read_fill = 0;
    state.source_failed = false;
}

int32_t record_source_read(extraction_state &state, char *buffer, int32_t wanted) {
    if (!buffers_ready(state)) {
        // The allocator has said why; an empty read must not pass for an empty record.
        state.source_failed = true;
        return 0;
    }
    if (wanted <= 0) return 0;
    // Nothing past the body: the bytes after it belong to the next record.
    if (static_cast<uint32_t>(wanted) > state.record_left) wanted = static_cast<int32_t>(state.record_left);

    int32_t delivered = 0;
    while (wanted > 0) {
        int32_t take;
        if (state.read_pos < state.read_fill) {
            take = std::min(wanted, state.read_fill - state.read_pos);
            std::memcpy(buffer, state.read_buffer.get() + state.read_pos, static_cast<size_t>(take));
            state.read_pos += take;
        } else {
            // Reads by position: the record's bytes are where the record
            // says, whoever else moved the descriptor meanwhile. A request
            // as large as the buffer goes straight into the caller's memory
            // (a decoder with a large input window would otherwise cost two
            // system calls per 2048 bytes).
            const bool direct = wanted >= RECORD_SOURCE_BUFFER_SIZE;
            char *into = direct ? buffer : state.read_buffer.get();
            const int32_t size = direct ? wanted : RECORD_SOURCE_BUFFER_SIZE;
            ssize_t got;
            do got = ::pread(state.package_fd, into, static_cast<size_t>(size), static_cast<off_t>(state.read_offset));
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                state.read_fill = 0;
                state.read_pos = 0;
                break;
            }
            if (direct) {
                take = static_cast<int32_t>(got);
            } else {
                state.read_fill = static_cast<int32_t>(got);
                state.read_pos = 0;
                continue;
            }
        }
        buffer += take;
        state.read_offset += static_cast<uint64_t>(take);
        state.record_left -= static_cast<uint32_t>(take);
        wanted -= take;
        delivered += take;
    }
    return delivered;
}

}  // namespace kv::extract
