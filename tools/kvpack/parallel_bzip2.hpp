// One bzip2 stream compressed on several threads, bit for bit the stream that
// libbzip2 itself writes when it is given the same bytes (BZ_RUN, then
// BZ_FINISH) at the same level, whatever the number of threads.
//
// libbzip2 ends a block when its run-length step has filled it; the run in
// progress at that moment opens the next block. The splitter replays that
// step's counter on the input to find exactly those block ends; each block's
// input is compressed on a worker as a stream of its own, and the block's bits
// are spliced, in order, into one stream with the combined CRC of all blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvpack {

// Receives the compressed stream in order; false stops the compression.
using compressed_sink_fn = bool (*)(void *context, const void *bytes, size_t count);

struct parallel_bzip2;

// Level 1-9, threads >= 1 (compressing workers). Null when the workers cannot
// be started.
parallel_bzip2 *parallel_bzip2_start(int level, int threads, compressed_sink_fn sink, void *context);
bool parallel_bzip2_write(parallel_bzip2 *compressor, const void *bytes, size_t count);
// Writes the rest of the stream and releases the compressor, also on failure.
bool parallel_bzip2_finish(parallel_bzip2 *compressor);
// Stops the workers and releases the compressor without ending the stream.
void parallel_bzip2_abandon(parallel_bzip2 *compressor);

// Input bytes of each block libbzip2 would make of `size` bytes at `level`
// (the splitter alone, for tests).
size_t bzip2_block_sizes(const unsigned char *bytes, size_t size, int level, size_t *sizes, size_t capacity);

// Worker threads for kvpack: the CPUs it may use (kv::usable_cpu_count), at most 8.
int default_compress_threads();

}  // namespace kvpack
