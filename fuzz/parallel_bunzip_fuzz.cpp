// Fuzz target: the block-parallel decoder against the sequential bridge on
// the same (mutated) body.
//
// Input: one byte for the number of workers (2 + byte % 3), one byte for the
// output budget (0: a single byte, which sends every block through the second
// decode into the sink; otherwise the default), one byte whose low three bits
// are n and whose bit 0x40 makes the worker that takes the second piece fail
// as if out of memory, and n four-byte big-endian numbers: false magics at
// those bit positions (modulo the body's bits), then the body.
//
// Checked: both end with the same outcome (status, libbzip2 code, bytes
// delivered, the stream's length when whole, the line) and deliver the same
// bytes (length and hash of the first 4 MiB); the parallel run leaves none of its workers
// running, gives every output chunk it took back to its pool and never holds
// a piece longer than the longest block. (The workers are counted by the
// decoder itself: a joined thread may stay listed in /proc/self/task for a
// moment after the join returns.)
//
// Keep inputs small (-max_len=4096): a few kilobytes of bzip2 can stand for
// tens of megabytes of output, decoded here twice.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extract/parallel_bunzip.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/output_digest.hpp"

namespace {

using kv::extract::bzunzip_context;

constexpr uint64_t kCompareLimit = 4u << 20;

using Digest = OutputDigest<kCompareLimit>;

struct Run {
    const uint8_t *body;
    size_t size;
    size_t position = 0;
    Digest delivered;
};

int32_t source(bzunzip_context *context, char *buffer, int32_t capacity) {
    auto *run = static_cast<Run *>(context->user_data);
    size_t n = std::min(run->size - run->position, static_cast<size_t>(capacity));
    std::memcpy(buffer, run->body + run->position, n);
    run->position += n;
    return static_cast<int32_t>(n);
}

std::atomic<int> pieces_taken{0};

bool fail_second_piece(uint64_t) { return pieces_taken.fetch_add(1, std::memory_order_relaxed) == 1; }

int32_t sink(bzunzip_context *context, const char *bytes, int32_t count) {
    static_cast<Run *>(context->user_data)->delivered.add(bytes, static_cast<size_t>(count));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int threads = 2 + data[0] % 3;
    const bool tiny_budget = data[1] == 0;
    const size_t extra_count = data[2] % 8;
    const bool worker_fault = (data[2] & 0x40) != 0;
    size_t at = 3;
    if (size < at + 4 * extra_count) return 0;
    std::vector<uint32_t> extra_bits;
    for (size_t i = 0; i < extra_count; ++i, at += 4)
        extra_bits.push_back(static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 |
                             data[at + 3]);
    const uint8_t *body = data + at;
    const size_t body_size = size - at;

    std::vector<kv::extract::magic_candidate> extra;
    for (size_t i = 0; i < extra_bits.size() && body_size > 0; ++i)
        extra.push_back({extra_bits[i] % (8 * body_size),
                         i % 2 ? kv::extract::MAGIC_BLOCK : kv::extract::MAGIC_END_OF_STREAM});

    int fd = memfd_create("body", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, body, body_size) == static_cast<ssize_t>(body_size));

    Run sequential{body, body_size, 0, {}};
    const kv::extract::decode_outcome expected = kv::extract::bzunzip_outcome(&sequential, source, sink);

    Run parallel{body, body_size, 0, {}};
    kv::extract::parallel_options options = kv::extract::default_parallel_options(threads);
    options.min_parallel_length = 0;
    options.output_budget = tiny_budget ? 1 : 0;
    options.extra_candidates = extra.data();
    options.extra_candidate_count = extra.size();
    pieces_taken = 0;
    if (worker_fault) options.worker_fault = fail_second_piece;
    kv::extract::parallel_report report{};
    options.report = &report;
    const kv::extract::decode_outcome got =
        kv::extract::parallel_bunzip({fd, 0, body_size}, options, &parallel, source, sink);
    close(fd);

    FUZZ_CHECK(got.status == expected.status);
    FUZZ_CHECK(got.produced == expected.produced);
    FUZZ_CHECK(got.bzip2.code == expected.bzip2.code);
    if (got.status == kv::extract::DECODE_WHOLE) FUZZ_CHECK(got.bzip2.stream_bytes == expected.bzip2.stream_bytes);
    FUZZ_CHECK(kv::extract::decode_outcome_text(got) == kv::extract::decode_outcome_text(expected));
    FUZZ_CHECK(parallel.delivered.total == sequential.delivered.total);
    FUZZ_CHECK(parallel.delivered.hash == sequential.delivered.hash);
    FUZZ_CHECK(kv::extract::live_decoder_workers() == 0);
    FUZZ_CHECK(report.chunks_out == 0);
    FUZZ_CHECK(report.largest_piece <= kv::bzip2::max_block_bits(9) / 8 + 1);
    return 0;
}
