/*
 * Compresses bytes into one bzip2 stream and passes the output to a package writer, on one of two
 * paths chosen at the start. With one thread bzip2_write feeds libbz2 directly and run_compressor
 * drains it; with more, the calls go to the parallel compressor, which hands its output back
 * through write_to_package. A non-null parallel pointer tells the later calls which path is in
 * use. The caller begins, writes any number of times, then finishes, or abandons after a failure.
 */
#include "bzip2_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kvpack {

namespace {

constexpr int BLOCK_SIZE_100K = 9;  // the library's default, best compression
constexpr size_t OUTPUT_WINDOW = 64 * 1024;

bool write_to_package(void *writer, const void *bytes, size_t count) {
    return package_write(static_cast<package_writer *>(writer), bytes, count);
}

// Runs the compressor with the given action until it has consumed its input
// (or, for BZ_FINISH, written the end of the stream), draining its output.
bool run_compressor(bzip2_stream *bz, int action) {
    char output[OUTPUT_WINDOW];
    for (;;) {
        bz->stream.next_out = output;
        bz->stream.avail_out = sizeof output;
        int status = BZ2_bzCompress(&bz->stream, action);
        size_t produced = sizeof output - bz->stream.avail_out;
        if (produced > 0 && !package_write(bz->writer, output, produced)) return false;
        if (action == BZ_FINISH) {
            if (status == BZ_STREAM_END) return true;
            // BZ_FINISH_OK means the library still has output to give, so the loop offers it an
            // empty window again until BZ_STREAM_END.
            if (status != BZ_FINISH_OK) return fail("bzip2 compression failed (code %d)", status);
        } else {
            if (status != BZ_RUN_OK) return fail("bzip2 compression failed (code %d)", status);
            if (bz->stream.avail_in == 0) return true;
        }
    }
}

}  // namespace

bool bzip2_begin(bzip2_stream *bz, package_writer *writer, int threads) {
    const int compress_threads = threads < 1 ? 1 : threads;
    bz->stream = bz_stream{};
    bz->writer = writer;
    bz->parallel = nullptr;
    if (compress_threads > 1) {
        bz->parallel = parallel_bzip2_start(BLOCK_SIZE_100K, compress_threads, write_to_package, writer);
        if (!bz->parallel) return fail("cannot start the compressing threads");
        bz->open = true;
        return true;
    }
    int status = BZ2_bzCompressInit(&bz->stream, BLOCK_SIZE_100K, 0, 0);
    if (status != BZ_OK) return fail("cannot start bzip2 compression (code %d)", status);
    bz->open = true;
    return true;
}

bool bzip2_write(bzip2_stream *bz, const void *bytes, size_t count) {
    if (bz->parallel) return parallel_bzip2_write(bz->parallel, bytes, count);
    auto *p = static_cast<const char *>(bytes);
    while (count > 0) {
        // avail_in is an unsigned int, so a count above UINT_MAX is fed in pieces rather than cut
        // short.
        unsigned int piece = count > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(count);
        bz->stream.next_in = const_cast<char *>(p);
        bz->stream.avail_in = piece;
        if (!run_compressor(bz, BZ_RUN)) return false;
        p += piece;
        count -= piece;
    }
    return true;
}

bool bzip2_finish(bzip2_stream *bz) {
    if (bz->parallel) {
        bool ok = parallel_bzip2_finish(bz->parallel);
        bz->parallel = nullptr;
        bz->open = false;
        return ok || fail("bzip2 compression failed");
    }
    bz->stream.next_in = nullptr;
    bz->stream.avail_in = 0;
    bool ok = run_compressor(bz, BZ_FINISH);
    // Releases the library's state whether or not the end of the stream was written; ok still
    // holds the outcome.
    bzip2_abandon(bz);
    return ok;
}

void bzip2_abandon(bzip2_stream *bz) {
    if (bz->parallel) {
        parallel_bzip2_abandon(bz->parallel);
        // Cleared so that a second call finds nothing left to release.
        bz->parallel = nullptr;
    } else if (bz->open) {
        BZ2_bzCompressEnd(&bz->stream);
    }
    bz->open = false;
}

}  // namespace kvpack
