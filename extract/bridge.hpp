// The decompression bridge's callback types: a source that delivers
// compressed bytes and a sink that takes decoded ones, both handed the same
// context first. Every decoder speaks these and nothing else of the
// extraction: it sees neither the record runner nor the archive writer.
#pragma once

#include <cstdint>

namespace kv::extract {

struct bzunzip_context;

// Source: places 1..capacity bytes at the start of buffer; 0 means no more input.
using bzunzip_read_fn = int32_t (*)(bzunzip_context *context, char *buffer, int32_t capacity);
// Sink: consumes count bytes (count may be 0).
using bzunzip_write_fn = int32_t (*)(bzunzip_context *context, const char *bytes, int32_t count);

struct bzunzip_context {
    void *user_data;
    bzunzip_read_fn read_fn;
    bzunzip_write_fn write_fn;
};

// A sink returns BZUNZIP_STOP when what it writes to is gone for good (any
// other result is not looked at): the decoder stops at once, decodes nothing
// more, and ends with DECODE_SINK_STOPPED (decoder.hpp).
constexpr int32_t BZUNZIP_STOP = -2;

}  // namespace kv::extract
