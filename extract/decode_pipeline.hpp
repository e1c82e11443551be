// Decoding and writing at once: any decoder of decoder.hpp runs on a worker
// thread, and what it gives reaches the caller's write_fn on the calling
// thread, while the worker already decodes what follows.
//
// The worker's write function copies the decoded bytes into a bounded queue
// of buffers (a few MiB in all) and waits while the queue is full; the
// calling thread takes them out in order and hands them to write_fn. The
// decoder's `verified` notices travel through the same queue, so the writer
// is told of a checksum after exactly the bytes it covers. The outcome is the
// inner decoder's own, given once every byte it decoded has been written,
// with one exception that keeps it the same as on one thread: once write_fn
// has returned BZUNZIP_STOP, nothing more reaches the caller (the worker is
// told to stop at its next write) and the status is DECODE_SINK_STOPPED.
//
// The worker starts with every signal blocked: signals stay with the calling
// thread. No exception leaves it: a worker that fails (out of memory, any
// exception of the decoder) ends the run with its reason in the outcome's
// `failure`, as a decoder that could not start (DECODE_NO_MEMORY) when
// nothing was decoded yet, else as DECODE_FAILED. When no worker can be
// started at all, the inner decoder runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/decoder.hpp"

namespace kv::extract {

struct decode_pipeline_options {
    size_t buffer_bytes;  // bytes of one buffer of the queue; 0: the default (128 KiB)
    size_t buffer_count;  // buffers in the queue; 0: the default (24, 3 MiB in all)
    bool *ran_inline;     // optional: told whether the inner decoder ran on the calling thread
};

decode_outcome decode_pipelined(const decode_request &request, decoder_fn inner);
decode_outcome decode_pipelined(const decode_request &request, decoder_fn inner,
                                const decode_pipeline_options &options);

}  // namespace kv::extract
