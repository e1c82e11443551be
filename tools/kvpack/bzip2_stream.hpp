// One bzip2 stream compressed with the library's stream interface and written
// into the package as a record body.
#pragma once

#include <bzlib.h>

#include <cstddef>

#include "input_file.hpp"
#include "package_writer.hpp"
#include "parallel_bzip2.hpp"

namespace kvpack {

// One stream at a time; with more than one thread the blocks are compressed in
// parallel into the very bytes the single-threaded compressor writes.
struct bzip2_stream {
    bz_stream stream{};
    parallel_bzip2 *parallel = nullptr;
    package_writer *writer = nullptr;
    bool open = false;
};

// threads: compressing threads (below 1 counts as 1).
bool bzip2_begin(bzip2_stream *bz, package_writer *writer, int threads);
bool bzip2_write(bzip2_stream *bz, const void *bytes, size_t count);
// Writes the end of the stream and releases the compressor.
bool bzip2_finish(bzip2_stream *bz);
// Releases the compressor after a failure.
void bzip2_abandon(bzip2_stream *bz);

}  // namespace kvpack
