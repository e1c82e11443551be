// Decoding and writing at once: any decoder of decoder.hpp runs on a worker
// thread, and what it gives reaches the caller's write_fn on the calling
// thread, while the worker already decodes what follows.
//
// The worker's write function copies the decoded bytes into a bounded queue
// of buffers (a few MiB in all) and waits while the queue is full; the
// calling thread takes them out in order and hands them to write_fn. The
// decoder's `verified` notices and its reports (decoder_report) travel
// through the same queue, so the writer is told of a checksum after exactly
// the bytes it covers, and a damage report comes after the lines the writer
// printed for the bytes before the damage. The result is the inner decoder's
// own, with one exception that keeps it the same as on one thread: once
// write_fn has returned BZUNZIP_STOP, nothing more reaches the caller (the
// worker is told to stop at its next write) and the result is BZUNZIP_STOPPED.
//
// The worker starts with every signal blocked: signals stay with the calling
// thread. No exception leaves it: a worker that fails (out of memory, any
// exception of the decoder) ends the run with a report, as a decoder that
// could not start (BZUNZIP_START_FAILED) when nothing was decoded yet, else
// as damage (DECODE_PIPELINE_FAILED). When no worker can be started at all,
// the inner decoder runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/decoder.hpp"

namespace kv::extract {

// The result of a run whose worker failed after it had decoded something.
constexpr int32_t DECODE_PIPELINE_FAILED = -103;

struct decode_pipeline_options {
    size_t buffer_bytes;  // bytes of one buffer of the queue; 0: the default (128 KiB)
    size_t buffer_count;  // buffers in the queue; 0: the default (24, 3 MiB in all)
    bool *ran_inline;     // optional: told whether the inner decoder ran on the calling thread
};

int32_t decode_pipelined(const decode_request &request, decoder_fn inner);
int32_t decode_pipelined(const decode_request &request, decoder_fn inner, const decode_pipeline_options &options);

}  // namespace kv::extract
