// Block-parallel decoding of one bzip2 stream held in a file: worker threads
// decode whole blocks with libbzip2, each cut out of the stream into a
// standalone one-block stream, and the caller's sink receives the output on
// the calling thread, in order. The result (sink bytes, their order and the
// outcome) is always that of the sequential bridge `bzunzip_outcome` over the
// same source: whenever the parallel path is unsure, it stops its
// workers and replays the bridge from the body's first byte, dropping the
// output it has already delivered. So does a failure of any worker (it runs
// out of memory): no exception leaves a worker or this call.
//
// Memory: each worker holds one libbzip2 decoder (about 400 KB per level),
// its piece twice (a piece is never longer than the longest block, 2.2 MB at
// level 9: past that it is not read, and the block is left to the sequential
// loop), and takes decoded output from a shared pool of fixed
// chunks (the output budget). A block whose output does not fit into the free
// chunks is only verified by its worker, and decoded a second time on the
// calling thread once it is next in line, in small windows straight into the
// sink; so the budget holds also for long runs of one byte, whose blocks
// decode to tens of megabytes.
//
// Ownership, one owner at a time, handed on by moving a unique pointer:
// - A piece job (the decode of the bits between two magic candidates) is
//   owned by the worker that took its index while it is decoded; then by the
//   table of finished jobs; then by the calling thread, which takes it out
//   when it is next in line and delivers it. A finished job that the verified
//   cursor has passed (its start was a false magic, merged away) is dropped
//   from the table; a job the cursor passes while its worker still decodes it
//   never enters the table.
// - An output chunk is owned by the pool's free list or by exactly one job.
//   It goes back to the free list when its bytes are delivered, when its job
//   failed or overflowed, and when its job is dropped or outlived the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/block_scan.hpp"
#include "extract/decoder.hpp"

namespace kv::extract {

// Bodies shorter than this hold too few blocks to share among workers; the
// default options leave them to the sequential loop.
constexpr uint64_t PARALLEL_MIN_BODY_LENGTH = 256 * 1024;

// What a run did, for tests and benchmarks.
struct parallel_report {
    uint64_t blocks;           // blocks delivered from the parallel path
    uint64_t merges;           // pieces repaired across a false magic
    uint64_t redecoded;        // blocks decoded again into the sink (output over budget)
    bool sequential;           // the sequential loop produced (part of) the output
    uint64_t replay_skipped;   // bytes the sequential replay dropped as already delivered
    uint64_t chunks_out;       // output chunks not back in the pool when the run ended (0 unless lost)
    uint64_t largest_piece;    // most bytes of the body one piece held in memory (at most a block's)
};

struct parallel_options {
    int threads;                  // worker threads; 1 or less: the sequential loop only, unless...
    // ...this is set: then one thread, the calling one, decodes the blocks one
    // after another as the workers would, so that the sink is told where each
    // block's bytes end (`verified`) just as with workers.
    bool blocks_on_calling_thread;
    size_t output_budget;         // bytes of decoded output held ahead of the sink; 0: the default
    uint64_t min_parallel_length; // shorter bodies go to the sequential loop
    // Test hook: positions reported as if the scan had found a magic there.
    const magic_candidate *extra_candidates;
    size_t extra_candidate_count;
    // Test hook: called by a worker before it decodes the piece starting at
    // `first_bit`; true makes that worker fail as if its memory ran out.
    bool (*worker_fault)(uint64_t first_bit);
    parallel_report *report;      // optional
    // Optional: told that every byte delivered so far passed its block's CRC,
    // whenever another block is found to follow them. The last block's bytes
    // are vouched for by the caller once the stream's end mark has passed.
    decoded_verified_fn verified;
};

// Workers of all runs that have started and not yet ended: 0 whenever no call
// of parallel_bunzip is in progress (a run joins its workers before it returns).
int live_decoder_workers();

// The defaults for `threads` workers.
parallel_options default_parallel_options(int threads);

// Decodes the bzip2 stream of `body` into write_fn. read_fn must deliver the
// same body from its first byte (it is only used by the sequential loop, and
// is untouched when the parallel path finishes on its own). Ends with the
// outcome `bzunzip_outcome` has for that source.
decode_outcome parallel_bunzip(const compressed_body &body, const parallel_options &options, void *user_data,
                               bzunzip_read_fn read_fn, bzunzip_write_fn write_fn);

}  // namespace kv::extract
