#include "extract/parallel_bunzip.hpp"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "lib/alloc/reuse_pool.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/signal/quiet_thread.hpp"

namespace kv::extract {

namespace {

constexpr size_t OUTPUT_CHUNK = 256 * 1024;
constexpr size_t BUDGET_PER_WORKER = 4 * 1024 * 1024;
constexpr int32_t DELIVERY_WINDOW = 4096;  // the sequential loop's output window
constexpr size_t SCAN_SEGMENT = 1024 * 1024;
// Pieces cut short by false magics are merged with the next piece at most
// this often before the sequential loop takes over.
constexpr int MAX_MERGES = 32;

// Workers of every run that have started and not yet returned.
std::atomic<int> live_workers{0};

// ---- reading the body -------------------------------------------------------

bool read_body(const compressed_body &body, uint64_t at, size_t count, unsigned char *out) {
    if (at > body.length || count > body.length - at) return false;
    return kv::pread_fully(body.fd, out, count, body.offset + at) == count;
}

// ---- decoding one piece -------------------------------------------------------

// Per-thread working storage for pieces.
struct piece_scratch {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> standalone;
    kv::reuse_pool memory;
};

// How a piece decoded. Only `PIECE_OK` is ever trusted: libbzip2 ended the
// stream having consumed the whole input, so the block parsed, ended exactly
// at the piece's end and matched its CRC. `PIECE_CUT_SHORT`: it failed before
// giving out any byte, as a block does whose bits a false magic cut short (it
// runs into the end of the piece, or reads the bits after it as garbage).
// `PIECE_BAD`: it failed after its whole block had been read and its output
// began, which a cut block hardly ever does: the block itself is damaged; or
// the piece is longer than any block, so it is not one. `PIECE_FAILED`: the
// decoder ran out of memory, which says nothing about the piece: the run
// leaves the stream to the sequential loop.
enum piece_outcome { PIECE_OK, PIECE_CUT_SHORT, PIECE_BAD, PIECE_FAILED };

// Decodes the one-block stream in scratch.standalone. `next_window` hands out
// the next output space (false: stop now); `took` is told how many bytes of it
// were produced.
template <typename NextWindow, typename Took>
piece_outcome decode_standalone(piece_scratch &scratch, const std::atomic<bool> &stopping, NextWindow next_window,
                       Took took) {
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    stream.bzalloc = kv::reuse_pool_alloc;
    stream.bzfree = kv::reuse_pool_free;
    stream.opaque = &scratch.memory;
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return PIECE_FAILED;
    stream.next_in = reinterpret_cast<char *>(scratch.standalone.data());
    stream.avail_in = static_cast<unsigned>(scratch.standalone.size());
    piece_outcome outcome = PIECE_CUT_SHORT;
    for (;;) {
        char *window = nullptr;
        unsigned space = 0;
        if (stopping.load(std::memory_order_relaxed) || !next_window(&window, &space)) break;
        stream.next_out = window;
        stream.avail_out = space;
        int code = BZ2_bzDecompress(&stream);
        if (code == BZ_MEM_ERROR) {
            outcome = PIECE_FAILED;
            break;
        }
        if (code != BZ_OK && code != BZ_STREAM_END) break;
        unsigned produced = space - stream.avail_out;
        took(produced);
        if (produced > 0) outcome = PIECE_BAD;  // until the stream ends well
        if (code == BZ_STREAM_END) {
            outcome = stream.avail_in == 0 ? PIECE_OK : PIECE_BAD;
            break;
        }
        if (produced == 0 && stream.avail_in == 0) break;
    }
    BZ2_bzDecompressEnd(&stream);
    return outcome;
}

// Reads the bits [first_bit, end_bit) of the body and builds its one-block
// stream. A range longer than the longest block is not read: it cannot be one
// block, and reading it would let junk after a magic set the memory a worker
// takes. May throw std::bad_alloc.
bool prepare_piece(const compressed_body &body, int level, uint64_t first_bit, uint64_t end_bit,
                   piece_scratch &scratch, uint32_t *stored_crc) {
    if (end_bit - first_bit > max_block_bits(level)) return false;
    const uint64_t first_byte = first_bit / 8;
    const uint64_t end_byte = (end_bit + 7) / 8;
    scratch.raw.resize(static_cast<size_t>(end_byte - first_byte));
    if (!read_body(body, first_byte, scratch.raw.size(), scratch.raw.data())) return false;
    return build_standalone_block(scratch.raw.data(), scratch.raw.size(), first_bit, end_bit, level,
                                  scratch.standalone, stored_crc);
}

// ---- one run: the scan, the workers, delivery in order ------------------------

// OUTPUT_CHUNK bytes of decoded output, owned by the pool or by one job.
using output_chunk = std::unique_ptr<char[]>;

struct piece_job {
    uint64_t index = 0;  // of the candidate it starts at
    uint64_t first_bit = 0;
    uint64_t end_bit = 0;
    piece_outcome outcome = PIECE_BAD;
    bool overflowed = false;  // verified, but its output did not fit: decode again into the sink
    uint32_t stored_crc = 0;
    std::vector<output_chunk> chunks;
    size_t size = 0;
};

// A job changes hands by moving this pointer: worker, finished table, coordinator.
using job_ptr = std::unique_ptr<piece_job>;

class block_run {
  public:
    block_run(const compressed_body &body, const parallel_options &options, int level, void *user_data,
              bzunzip_write_fn write_fn)
        : body_(body), options_(options), level_(level), user_data_(user_data), write_fn_(write_fn) {
        budget_chunks_ = std::max<size_t>(2, (options.output_budget ? options.output_budget
                                                                     : BUDGET_PER_WORKER * options.threads) /
                                                 OUTPUT_CHUNK);
        lookahead_ = 2 * static_cast<uint64_t>(options.threads);
        // Returning chunks to the free list then never allocates, so a worker
        // that failed can still give its chunks back.
        free_chunks_.reserve(budget_chunks_);
        waiting_jobs_.reserve(static_cast<size_t>(std::max(options.threads, 1)));
        context_.user_data = user_data;
        context_.write_fn = write_fn;
    }

    // The jobs and chunks are freed with their owners.
    ~block_run() { stop_workers(); }

    // Decodes until the stream's end (true) or until the parallel path cannot go
    // on (false); `delivered` then counts the bytes the sink already has.
    bool run();
    uint64_t delivered() const { return delivered_; }
    // The sink said that what it writes to is gone for good (BZUNZIP_STOP).
    bool sink_stopped() const { return sink_stopped_; }
    // The most bytes of the body one piece held in memory.
    uint64_t largest_piece() const { return largest_piece_.load(std::memory_order_relaxed); }
    // After run() returned true: the bytes of the body up to the end of the
    // stream (its last byte padded), as libbzip2 consumes them.
    uint64_t stream_bytes() const { return stream_bytes_; }
    // Stops the workers and takes back the chunks of jobs decoded ahead and
    // never delivered; returns how many chunks are still out of the pool
    // (0 unless one was lost on the way).
    size_t finish();

  private:
    void stop_workers();
    // Coordinator (calling thread).
    bool start_workers();
    bool ensure_candidates(uint64_t index);
    bool scan_next_segment();
    magic_candidate candidate(uint64_t index) const { return candidates_[static_cast<size_t>(index - candidates_base_)]; }
    uint64_t candidates_end() const { return candidates_base_ + candidates_.size(); }
    bool finish_at_end_of_stream(uint64_t cursor);
    bool take_piece(piece_job &job);
    bool decode_into_sink(uint64_t first_bit, uint64_t end_bit);
    bool repair_by_merging(uint64_t cursor, uint64_t *next_head);
    void deliver(const char *bytes, size_t count);
    void advance_head(uint64_t head);

    // Workers.
    void worker_main();
    void decode_job(piece_job &job, piece_scratch &scratch);
    void worker_loop(job_ptr &held);
    job_ptr new_job_locked(uint64_t index);
    void note_piece_size(uint64_t bytes);
    output_chunk acquire_chunk(uint64_t job_index);
    void release_chunks(std::vector<output_chunk> &chunks);
    void release_chunks_locked(std::vector<output_chunk> &chunks);

    const compressed_body body_;
    const parallel_options options_;
    const int level_;
    void *const user_data_;
    const bzunzip_write_fn write_fn_;
    bzunzip_context context_ = {};

    std::mutex mutex_;
    std::condition_variable work_ready_;  // workers: a job may be taken, or stop
    std::condition_variable job_done_;    // coordinator: a job has finished
    std::condition_variable chunk_freed_; // workers: a chunk came back, or the head moved, or stop
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> largest_piece_{0};
    std::vector<std::thread> workers_;

    // Guarded by mutex_: the candidates from head_ on, the finished jobs, the pool.
    std::deque<magic_candidate> candidates_;
    uint64_t candidates_base_ = 0;  // index of candidates_.front()
    uint64_t next_job_ = 0;         // lowest candidate index not yet taken by a worker
    uint64_t head_ = 0;             // candidate index at the verified cursor
    std::map<uint64_t, job_ptr> finished_;  // decoded, at or after head_, waiting for the coordinator
    std::vector<output_chunk> free_chunks_;
    std::vector<uint64_t> waiting_jobs_;  // indices of the jobs waiting for a chunk (one per worker at most)
    std::set<uint64_t> decoding_jobs_;    // indices of the jobs a worker is decoding now
    size_t chunks_allocated_ = 0;
    bool worker_failed_ = false;  // a worker gave up: the parallel path cannot finish

    // Coordinator only.
    uint64_t scanned_bytes_ = 0;
    bool scan_complete_ = false;
    std::vector<magic_candidate> segment_found_;
    std::vector<unsigned char> segment_;
    piece_scratch own_scratch_;
    size_t budget_chunks_ = 0;
    uint64_t lookahead_ = 0;
    uint64_t delivered_ = 0;
    bool sink_stopped_ = false;
    uint32_t combined_crc_ = 0;
    uint64_t stream_bytes_ = 0;
};

bool block_run::start_workers() {
    workers_.reserve(static_cast<size_t>(options_.threads));
    for (int i = 0; i < options_.threads; ++i) {
        live_workers.fetch_add(1, std::memory_order_relaxed);
        std::thread worker = kv::start_quiet_thread([this] {
            worker_main();
            live_workers.fetch_sub(1, std::memory_order_release);
        });
        if (!worker.joinable()) {
            live_workers.fetch_sub(1, std::memory_order_relaxed);
            break;  // fewer threads than asked: go on with those that started
        }
        workers_.push_back(std::move(worker));
    }
    return !workers_.empty();
}

void block_run::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    chunk_freed_.notify_all();
    for (std::thread &worker : workers_) worker.join();
    workers_.clear();
}

size_t block_run::finish() {
    stop_workers();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : finished_) release_chunks_locked(entry.second->chunks);
    finished_.clear();
    return chunks_allocated_ - free_chunks_.size();
}

// Scans the next segment of the body for magics; candidates before the first
// block (inside the stream header) are never on the chain and are left out.
bool block_run::scan_next_segment() {
    if (scan_complete_) return false;
    const uint64_t first = scanned_bytes_;
    uint64_t count = std::min<uint64_t>(SCAN_SEGMENT, body_.length - first);
    // Six more bytes, so that magics across the segment's end are found here.
    const uint64_t with_overlap = std::min<uint64_t>(count + MAGIC_BITS / 8, body_.length - first);
    segment_.resize(static_cast<size_t>(with_overlap));
    segment_found_.clear();
    // A file that ends (or fails) inside the segment still has its blocks
    // before that point found, so that those which pass their check are
    // vouched for as when a later block is damaged; what cannot be read is
    // left to the sequential loop.
    const size_t got = kv::pread_fully(body_.fd, segment_.data(), segment_.size(), body_.offset + first);
    const bool cut = got < segment_.size();
    if (cut) {
        segment_.resize(got);
        count = std::min<uint64_t>(count, got);
    }
    if (count == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        scan_complete_ = true;
        return false;
    }
    const uint64_t start_bit = first == 0 ? 8 * STREAM_HEADER_BYTES : 0;
    scan_magics(segment_.data(), segment_.size(), start_bit, 8 * count, 8 * first, segment_found_);
    for (size_t i = 0; i < options_.extra_candidate_count; ++i) {
        const magic_candidate &extra = options_.extra_candidates[i];
        if (extra.bit >= 8 * first + start_bit && extra.bit < 8 * (first + count) &&
            extra.bit + MAGIC_BITS <= 8 * body_.length)
            segment_found_.push_back(extra);
    }
    std::sort(segment_found_.begin(), segment_found_.end(),
              [](const magic_candidate &a, const magic_candidate &b) { return a.bit < b.bit; });
    segment_found_.erase(std::unique(segment_found_.begin(), segment_found_.end(),
                                     [](const magic_candidate &a, const magic_candidate &b) { return a.bit == b.bit; }),
                         segment_found_.end());
    scanned_bytes_ = first + count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        candidates_.insert(candidates_.end(), segment_found_.begin(), segment_found_.end());
        if (cut || scanned_bytes_ >= body_.length) scan_complete_ = true;
    }
    if (!segment_found_.empty()) work_ready_.notify_all();
    return true;
}

// True once candidate `index` is known; false when the scan ended before it.
bool block_run::ensure_candidates(uint64_t index) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (index < candidates_end()) return true;
        }
        if (scan_complete_ || !scan_next_segment()) {
            std::lock_guard<std::mutex> lock(mutex_);
            return index < candidates_end();
        }
    }
}

// A chunk from the pool, or a new one while the budget allows; empty when
// none is left for the job at `job_index`.
//
// A job after the head waits for the chunks that the jobs before it give
// back as they are delivered: when the sink is slower than the workers (many
// small files to make), the budget is full most of the time, and giving up
// would leave the job's block to be decoded a second time on the calling
// thread, the one the sink needs. The job at the head (and the coordinator's
// own, index 0) never waits, so the chain always moves: with no chunk left
// it only verifies its piece, as a block too large for the budget does.
//
// The job that is delivered next must not find every chunk taken by the jobs
// after it: waiting jobs are served lowest index first, and the last chunk
// left is kept for the lowest job still decoding (it may not have asked yet).
output_chunk block_run::acquire_chunk(uint64_t job_index) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto may_take = [&] {
        const size_t left = free_chunks_.size() + (budget_chunks_ - chunks_allocated_);
        const auto lowest_decoding = decoding_jobs_.lower_bound(head_);
        const bool first_in_line = lowest_decoding == decoding_jobs_.end() || *lowest_decoding >= job_index;
        return left > (first_in_line ? 0u : 1u);
    };
    if (job_index > head_ && (!may_take() || !waiting_jobs_.empty())) {
        waiting_jobs_.push_back(job_index);
        chunk_freed_.wait(lock, [&] {
            return stopping_ || job_index <= head_ ||
                   (may_take() && job_index == *std::min_element(waiting_jobs_.begin(), waiting_jobs_.end()));
        });
        waiting_jobs_.erase(std::find(waiting_jobs_.begin(), waiting_jobs_.end(), job_index));
        // The next in line may take what is left.
        if (!waiting_jobs_.empty()) chunk_freed_.notify_all();
    }
    if (!free_chunks_.empty()) {
        output_chunk chunk = std::move(free_chunks_.back());
        free_chunks_.pop_back();
        return chunk;
    }
    if (chunks_allocated_ >= budget_chunks_) return nullptr;
    output_chunk chunk(new (std::nothrow) char[OUTPUT_CHUNK]);
    if (chunk) ++chunks_allocated_;
    return chunk;
}

void block_run::release_chunks(std::vector<output_chunk> &chunks) {
    std::lock_guard<std::mutex> lock(mutex_);
    release_chunks_locked(chunks);
}

void block_run::release_chunks_locked(std::vector<output_chunk> &chunks) {
    if (chunks.empty()) return;
    for (output_chunk &chunk : chunks) free_chunks_.push_back(std::move(chunk));
    chunks.clear();
    chunk_freed_.notify_all();
}

// Decodes a piece into pooled chunks; when none is free, goes on decoding into a
// scratch window only to verify the piece.
void block_run::decode_job(piece_job &job, piece_scratch &scratch) {
    job.outcome = PIECE_BAD;
    if (!prepare_piece(body_, level_, job.first_bit, job.end_bit, scratch, &job.stored_crc)) return;
    note_piece_size(scratch.raw.size());
    static thread_local char discard[64 * 1024];
    size_t used_in_last = OUTPUT_CHUNK;
    job.outcome = decode_standalone(
        scratch, stopping_,
        [&](char **window, unsigned *space) {
            if (!job.overflowed && used_in_last == OUTPUT_CHUNK) {
                if (output_chunk chunk = acquire_chunk(job.index)) {
                    job.chunks.push_back(std::move(chunk));
                    used_in_last = 0;
                } else {
                    job.overflowed = true;
                    release_chunks(job.chunks);
                }
            }
            if (job.overflowed) {
                *window = discard;
                *space = sizeof discard;
            } else {
                *window = job.chunks.back().get() + used_in_last;
                *space = static_cast<unsigned>(OUTPUT_CHUNK - used_in_last);
            }
            return true;
        },
        [&](unsigned produced) {
            if (!job.overflowed) used_in_last += produced;
            job.size += produced;
        });
    if (job.outcome != PIECE_OK || job.overflowed) release_chunks(job.chunks);
}

void block_run::note_piece_size(uint64_t bytes) {
    uint64_t seen = largest_piece_.load(std::memory_order_relaxed);
    while (bytes > seen && !largest_piece_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
}

// Nothing leaves a worker by exception: a failure (memory, most likely) ends
// this worker, gives back the chunks of the job it held and tells the
// coordinator, which leaves the stream to the sequential loop.
void block_run::worker_main() {
    job_ptr held;
    try {
        worker_loop(held);
        return;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (held) {
        decoding_jobs_.erase(held->index);
        release_chunks_locked(held->chunks);
    }
    worker_failed_ = true;
    job_done_.notify_all();
}

// The piece from candidate `index` to the next one; the caller holds mutex_.
job_ptr block_run::new_job_locked(uint64_t index) {
    job_ptr job = std::make_unique<piece_job>();
    job->index = index;
    job->first_bit = candidate(index).bit;
    job->end_bit = candidate(index + 1).bit;
    return job;
}

// `held` owns the job this worker decodes, until the table of finished jobs does.
void block_run::worker_loop(job_ptr &held) {
    piece_scratch scratch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] {
            return stopping_ || (next_job_ < head_ + lookahead_ && next_job_ + 1 < candidates_end());
        });
        if (stopping_) return;
        held = new_job_locked(next_job_++);
        decoding_jobs_.insert(held->index);
        lock.unlock();
        if (options_.worker_fault && options_.worker_fault(held->first_bit)) throw std::bad_alloc();
        decode_job(*held, scratch);
        lock.lock();
        // The lowest job still decoding may have changed: the last chunk's keeper.
        decoding_jobs_.erase(held->index);
        chunk_freed_.notify_all();
        if (held->outcome == PIECE_FAILED) throw std::bad_alloc();
        if (held->index >= head_) {
            const uint64_t index = held->index;
            finished_[index] = std::move(held);
            job_done_.notify_all();
        } else {
            // The cursor passed it while it was decoded: its chunks go back.
            release_chunks_locked(held->chunks);
            held.reset();
        }
    }
}

void block_run::deliver(const char *bytes, size_t count) {
    while (count > 0 && !sink_stopped_) {
        const auto step = static_cast<int32_t>(std::min<size_t>(count, DELIVERY_WINDOW));
        if (write_fn_(&context_, bytes, step) == BZUNZIP_STOP) sink_stopped_ = true;
        bytes += step;
        count -= static_cast<size_t>(step);
        delivered_ += static_cast<uint64_t>(step);
    }
}

// Hands a finished, verified piece's output to the sink.
bool block_run::take_piece(piece_job &job) {
    if (job.overflowed) {
        if (!decode_into_sink(job.first_bit, job.end_bit)) return false;
        if (options_.report) ++options_.report->redecoded;
    } else {
        size_t left = job.size;
        for (const output_chunk &chunk : job.chunks) {
            const size_t here = std::min(left, OUTPUT_CHUNK);
            deliver(chunk.get(), here);
            left -= here;
        }
        release_chunks(job.chunks);
    }
    if (sink_stopped_) return false;
    combined_crc_ = fold_block_crc(combined_crc_, job.stored_crc);
    if (options_.report) ++options_.report->blocks;
    return true;
}

// Decodes a verified piece on this thread, window by window into the sink.
bool block_run::decode_into_sink(uint64_t first_bit, uint64_t end_bit) {
    uint32_t stored_crc = 0;
    if (!prepare_piece(body_, level_, first_bit, end_bit, own_scratch_, &stored_crc)) return false;
    char window[DELIVERY_WINDOW];
    std::atomic<bool> never{false};
    return PIECE_OK == decode_standalone(
        own_scratch_, never,
        [&](char **out, unsigned *space) {
            *out = window;
            *space = sizeof window;
            return !sink_stopped_;
        },
        [&](unsigned produced) { deliver(window, produced); });
}

// The piece at the cursor was cut short, perhaps by a false magic inside its
// block: tries the cursor up to each later candidate in turn, within the
// longest block, while the longer pieces still fail before their output. A
// piece that fails after it is damaged: the sequential loop takes over.
bool block_run::repair_by_merging(uint64_t cursor, uint64_t *next_head) {
    uint64_t index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = head_ + 2;
    }
    for (int merges = 0; merges < MAX_MERGES; ++merges, ++index) {
        if (!ensure_candidates(index)) return false;
        uint64_t end_bit;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_bit = candidate(index).bit;
        }
        if (end_bit - cursor > max_block_bits(level_)) return false;
        piece_job job;
        job.first_bit = cursor;
        job.end_bit = end_bit;
        decode_job(job, own_scratch_);
        if (job.outcome == PIECE_CUT_SHORT) continue;
        if (job.outcome != PIECE_OK) return false;
        if (!take_piece(job)) return false;
        if (options_.report) ++options_.report->merges;
        *next_head = index;
        return true;
    }
    return false;
}

void block_run::advance_head(uint64_t head) {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = head;
    next_job_ = std::max(next_job_, head_);
    // Finished jobs before the new head are off the chain; a worker still
    // decoding one gives its chunks back itself when it is done.
    for (auto it = finished_.begin(); it != finished_.end() && it->first < head_;) {
        release_chunks_locked(it->second->chunks);
        it = finished_.erase(it);
    }
    while (candidates_base_ < head_ && !candidates_.empty()) {
        candidates_.pop_front();
        ++candidates_base_;
    }
    // A job waiting for chunks may be the head now, which never waits.
    chunk_freed_.notify_all();
}

// The cursor is at an end-of-stream magic: the stream is whole when the
// combined CRC after it matches the blocks' CRCs.
bool block_run::finish_at_end_of_stream(uint64_t cursor) {
    if (cursor + MAGIC_BITS + CRC_BITS > 8 * body_.length) return false;
    unsigned char bytes[11];
    const uint64_t first_byte = cursor / 8;
    const size_t count = static_cast<size_t>((cursor + MAGIC_BITS + CRC_BITS + 7) / 8 - first_byte);
    if (!read_body(body_, first_byte, count, bytes)) return false;
    const uint64_t shift = cursor & 7;
    if (read_bits(bytes, count, shift, MAGIC_BITS) != END_OF_STREAM_MAGIC) return false;
    if (read_bits(bytes, count, shift + MAGIC_BITS, CRC_BITS) != combined_crc_) return false;
    stream_bytes_ = first_byte + count;
    return true;
}

bool block_run::run() {
    // The first block starts right after the stream header.
    const uint64_t first_block = 8 * STREAM_HEADER_BYTES;
    if (!ensure_candidates(0)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (candidate(0).bit != first_block) return false;
    }
    const bool with_workers = options_.threads > 1;
    if (with_workers && !start_workers()) return false;

    uint64_t cursor = first_block;
    for (;;) {
        uint64_t head;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head = head_;
        }
        // Keep the candidates the workers need in sight.
        ensure_candidates(head + lookahead_ + 1);

        unsigned char bytes[7];
        const uint64_t first_byte = cursor / 8;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(7, body_.length - first_byte));
        if (count < 7 && cursor + MAGIC_BITS > 8 * body_.length) return false;
        if (!read_body(body_, first_byte, count, bytes)) return false;
        const uint64_t magic = read_bits(bytes, count, cursor & 7, MAGIC_BITS);
        if (magic == END_OF_STREAM_MAGIC) return finish_at_end_of_stream(cursor);
        if (magic != BLOCK_MAGIC) return false;
        // Another block follows, so the blocks delivered so far were not the
        // stream's last, which waits for the end mark's CRC: they passed their
        // own CRCs, and the files they end may take their final names.
        if (delivered_ > 0 && options_.verified) options_.verified(user_data_);

        job_ptr job;  // the coordinator's from here on
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (head + 1 >= candidates_end()) return false;  // no end in sight for this block
            if (with_workers) {
                job_done_.wait(lock, [&] { return worker_failed_ || finished_.count(head) != 0; });
                if (worker_failed_) return false;
                auto it = finished_.find(head);
                job = std::move(it->second);
                finished_.erase(it);
            } else {
                job = new_job_locked(head);
            }
        }
        if (!with_workers) {
            decode_job(*job, own_scratch_);
            if (job->outcome == PIECE_FAILED) return false;
        }
        uint64_t next_head = head + 1;
        if (job->outcome == PIECE_OK) {
            if (!take_piece(*job)) return false;
        } else if (job->outcome != PIECE_CUT_SHORT || !repair_by_merging(cursor, &next_head)) {
            return false;
        }
        advance_head(next_head);
        work_ready_.notify_all();
        std::lock_guard<std::mutex> lock(mutex_);
        cursor = candidate(next_head).bit;
    }
}

// The sequential loop replayed from the body's first byte, its output up to
// `skip` bytes dropped: those bytes came from verified blocks and are the
// same as what the loop produces.
struct replay {
    bzunzip_context inner;
    uint64_t skip;
};

int32_t replay_read(bzunzip_context *context, char *buffer, int32_t capacity) {
    auto *r = static_cast<replay *>(context->user_data);
    return r->inner.read_fn(&r->inner, buffer, capacity);
}

int32_t replay_write(bzunzip_context *context, const char *bytes, int32_t count) {
    auto *r = static_cast<replay *>(context->user_data);
    if (r->skip > 0) {
        const auto dropped = static_cast<int32_t>(std::min<uint64_t>(r->skip, static_cast<uint64_t>(count)));
        r->skip -= static_cast<uint64_t>(dropped);
        bytes += dropped;
        count -= dropped;
        if (count == 0) return 0;
    }
    return r->inner.write_fn(&r->inner, bytes, count);
}

}  // namespace

int live_decoder_workers() { return live_workers.load(std::memory_order_acquire); }

parallel_options default_parallel_options(int threads) {
    parallel_options options = {};
    options.threads = threads;
    options.min_parallel_length = PARALLEL_MIN_BODY_LENGTH;
    return options;
}

decode_outcome parallel_bunzip(const compressed_body &body, const parallel_options &options, void *user_data,
                               bzunzip_read_fn read_fn, bzunzip_write_fn write_fn) {
    if (options.report) *options.report = parallel_report{};
    uint64_t skip = 0;
    if ((options.threads > 1 || options.blocks_on_calling_thread) && body.length >= options.min_parallel_length) {
        unsigned char header[STREAM_HEADER_BYTES];
        int level = 0;
        if (read_body(body, 0, sizeof header, header)) level = stream_level(header, sizeof header);
        if (level != 0) {
            // Running out of memory on this thread, as in a worker, leaves the
            // rest to the sequential loop; `delivered` counts what the sink has.
            std::unique_ptr<block_run> run;
            bool finished = false;
            try {
                run = std::make_unique<block_run>(body, options, level, user_data, write_fn);
                finished = run->run();
            } catch (const std::exception &) {
                finished = false;
            }
            if (run) {
                const size_t chunks_out = run->finish();
                if (options.report) {
                    options.report->chunks_out = chunks_out;
                    options.report->largest_piece = run->largest_piece();
                }
                decode_outcome outcome = decode_outcome_of(DECODE_WHOLE, format::CODEC_BZIP2);
                outcome.produced = run->delivered();
                // A sink that is gone ends the run as it ends the sequential loop.
                if (run->sink_stopped()) {
                    outcome.status = DECODE_SINK_STOPPED;
                    return outcome;
                }
                if (finished) {
                    outcome.bzip2.stream_bytes = run->stream_bytes();
                    return outcome;
                }
                skip = run->delivered();
            }
        }
    }
    if (options.report) {
        options.report->sequential = true;
        options.report->replay_skipped = skip;
    }
    if (skip == 0) return bzunzip_outcome(user_data, read_fn, write_fn);
    replay r = {{user_data, read_fn, write_fn}, skip};
    decode_outcome outcome = bzunzip_outcome(&r, replay_read, replay_write);
    // The sink has the bytes the parallel path gave it, and whatever the
    // replay went on to give after those.
    outcome.produced = std::max(outcome.produced, skip);
    return outcome;
}

decode_outcome bzip2_decode_parallel(const decode_request &request) {
    parallel_options options = default_parallel_options(request.threads);
    options.verified = request.verified;
    // One thread still decodes block by block, so that files are put in place
    // at the same points as with workers.
    options.blocks_on_calling_thread = true;
    decode_outcome outcome = parallel_bunzip(request.body, options, request.user_data, request.read_fn, request.write_fn);
    if (outcome.status == DECODE_WHOLE && request.verified) request.verified(request.user_data);
    return outcome;
}

}  // namespace kv::extract
