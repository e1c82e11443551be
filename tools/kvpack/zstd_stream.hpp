// Zstandard record bodies as kvpack writes them: frames of FRAME_INPUT bytes
// of input each (the last one shorter), every frame with its content
// checksum and a window of 2^23 bytes (8 MiB) at every level, the most the
// installer accepts.
//
// Compression always runs on libzstd's worker threads (at least one), with a
// fixed job size: libzstd's multithreaded output depends on the job size but
// not on the number of workers, while its single-threaded output differs from
// it. So the bytes are the same whatever --threads says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package_writer.hpp"

namespace kvpack {

// Input per frame: large, since every frame starts without history (one frame
// per 64 MiB cost about 1.5 % over a single frame at level 19, measured
// with the command-line tool on a 100 MB slice of a tar), and every
// frame end is a point where the installer knows all bytes before it are
// verified.
constexpr uint64_t ZSTD_FRAME_INPUT = uint64_t{64} << 20;
constexpr int ZSTD_DEFAULT_LEVEL = 19;
constexpr int ZSTD_MAX_LEVEL = 19;
constexpr int ZSTD_WINDOW_LOG = 23;

struct zstd_stream;

// Level 1 to 19, workers >= 1. Null (reported) when the compressor cannot start.
zstd_stream *zstd_begin(package_writer *writer, int level, int workers);
bool zstd_write(zstd_stream *stream, const void *bytes, size_t count);
// Ends the last frame and releases the compressor, also on failure.
bool zstd_finish(zstd_stream *stream);
// Releases the compressor after a failure.
void zstd_abandon(zstd_stream *stream);

}  // namespace kvpack
