#include "parallel_bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/alloc/reuse_pool.hpp"
#include "lib/bzip2/bit_stream.hpp"
#include "lib/signal/quiet_thread.hpp"
#include "lib/system/cpu_count.hpp"

namespace kvpack {

namespace {

using kv::bzip2::BLOCK_MAGIC;
using kv::bzip2::CRC_BITS;
using kv::bzip2::END_OF_STREAM_MAGIC;
using kv::bzip2::fold_block_crc;
using kv::bzip2::MAGIC_BITS;
using kv::bzip2::read_bits;
using kv::bzip2::STREAM_HEADER_BITS;

constexpr int MAX_DEFAULT_THREADS = 8;

// ---- the run-length step's block ends ------------------------------------------

// Replays the counter of libbzip2's first run-length step: runs of 4 to 255
// equal bytes take 5 block bytes, shorter runs one per byte. A block is full
// once it holds 100000 x level - 19 bytes; the check comes before each input
// byte, and the run still open then belongs to the next block.
struct block_splitter {
    uint32_t capacity;
    uint32_t used = 0;
    int run_byte = 256;  // none yet
    int run_length = 0;

    explicit block_splitter(int level) : capacity(100000u * static_cast<uint32_t>(level) - 19u) {}

    static uint32_t pair_size(int length) { return length <= 3 ? static_cast<uint32_t>(length) : 5u; }

    // Index of the first byte at which the current block is full, or count
    // when the bytes all fit; consumes the bytes before that index.
    size_t feed(const unsigned char *bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (used >= capacity) return i;
            const int byte = bytes[i];
            if (byte != run_byte) {
                if (run_byte < 256) used += pair_size(run_length);
                run_byte = byte;
                run_length = 1;
            } else if (run_length == 255) {
                used += 5;
                run_length = 1;
            } else {
                ++run_length;
            }
        }
        return count;
    }
    bool full() const { return used >= capacity; }
    // The block ends: its last `run_length` bytes stay open for the next one.
    size_t cut() {
        used = 0;
        return static_cast<size_t>(run_length);
    }
};

// ---- writing bits ----------------------------------------------------------------

// The stream under construction: whole bytes go out, the last partial byte waits.
struct bit_output {
    std::vector<unsigned char> bytes;
    unsigned pending = 0;  // the waiting bits, at the top of a byte
    int pending_bits = 0;

    void put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            pending |= static_cast<unsigned>((value >> i) & 1u) << (7 - pending_bits);
            if (++pending_bits == 8) {
                bytes.push_back(static_cast<unsigned char>(pending));
                pending = 0;
                pending_bits = 0;
            }
        }
    }
    // Appends `count` bits that start at the first bit of `source`.
    void append(const unsigned char *source, uint64_t count) {
        const size_t whole = static_cast<size_t>(count / 8);
        if (pending_bits == 0) {
            bytes.insert(bytes.end(), source, source + whole);
        } else {
            const int shift = pending_bits;
            bytes.reserve(bytes.size() + whole);
            for (size_t i = 0; i < whole; ++i) {
                bytes.push_back(static_cast<unsigned char>(pending | (source[i] >> shift)));
                pending = (static_cast<unsigned>(source[i]) << (8 - shift)) & 0xFFu;
            }
        }
        if (const int rest = static_cast<int>(count % 8)) put(source[whole] >> (8 - rest), rest);
    }
};

// ---- one block on a worker -----------------------------------------------------------

struct block_job {
    std::vector<unsigned char> input;
    std::vector<unsigned char> stream;  // the block as a stream of its own
    bool done = false;
    bool ok = false;
};

bool compress_block(block_job &job, int level, kv::reuse_pool &memory) {
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    s.bzalloc = kv::reuse_pool_alloc;
    s.bzfree = kv::reuse_pool_free;
    s.opaque = &memory;
    if (BZ2_bzCompressInit(&s, level, 0, 0) != BZ_OK) return false;
    s.next_in = reinterpret_cast<char *>(job.input.data());
    s.avail_in = static_cast<unsigned>(job.input.size());
    job.stream.resize(job.input.size() / 2 + 1024);
    size_t produced = 0;
    int code;
    for (;;) {
        s.next_out = reinterpret_cast<char *>(job.stream.data() + produced);
        s.avail_out = static_cast<unsigned>(job.stream.size() - produced);
        code = BZ2_bzCompress(&s, BZ_FINISH);
        produced = job.stream.size() - s.avail_out;
        if (code != BZ_FINISH_OK) break;
        job.stream.resize(job.stream.size() * 2);
    }
    BZ2_bzCompressEnd(&s);
    job.stream.resize(produced);
    job.input = {};
    return code == BZ_STREAM_END;
}

// Where the end-of-stream magic of a one-block stream lies: the stream ends
// with it, the 32-bit CRC and up to seven zero bits. The magic does not
// overlap itself at a shift of 1 to 7 bits, so only one place fits.
bool find_stream_end(const std::vector<unsigned char> &stream, uint64_t *magic_bit, uint32_t *block_crc) {
    const uint64_t total = 8 * static_cast<uint64_t>(stream.size());
    if (total < STREAM_HEADER_BITS + 2 * MAGIC_BITS + 2 * CRC_BITS) return false;
    if (read_bits(stream.data(), stream.size(), STREAM_HEADER_BITS, MAGIC_BITS) != BLOCK_MAGIC) return false;
    const uint32_t crc =
        static_cast<uint32_t>(read_bits(stream.data(), stream.size(), STREAM_HEADER_BITS + MAGIC_BITS, CRC_BITS));
    for (int padding = 0; padding < 8; ++padding) {
        const uint64_t at = total - padding - CRC_BITS - MAGIC_BITS;
        if (read_bits(stream.data(), stream.size(), at, MAGIC_BITS) == END_OF_STREAM_MAGIC &&
            read_bits(stream.data(), stream.size(), at + MAGIC_BITS, CRC_BITS) == crc &&
            (padding == 0 || read_bits(stream.data(), stream.size(), total - padding, padding) == 0)) {
            *magic_bit = at;
            *block_crc = crc;
            return true;
        }
    }
    return false;
}

}  // namespace

struct parallel_bzip2 {
    int level;
    compressed_sink_fn sink;
    void *context;
    size_t max_in_flight;

    block_splitter splitter;
    std::vector<unsigned char> current;  // input of the block being filled
    bit_output output;
    uint32_t combined_crc = 0;
    bool failed = false;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    bool stopping = false;
    std::deque<std::shared_ptr<block_job>> waiting;    // not yet taken by a worker
    std::deque<std::shared_ptr<block_job>> in_order;   // every block not yet spliced
    std::vector<std::thread> workers;

    parallel_bzip2(int level_, compressed_sink_fn sink_, void *context_, int threads)
        : level(level_), sink(sink_), context(context_), max_in_flight(static_cast<size_t>(threads) + 1),
          splitter(level_) {}

    void worker_main() {
        kv::reuse_pool memory;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work_ready.wait(lock, [&] { return stopping || !waiting.empty(); });
            if (stopping) return;
            std::shared_ptr<block_job> job = waiting.front();
            waiting.pop_front();
            lock.unlock();
            const bool ok = compress_block(*job, level, memory);
            lock.lock();
            job->ok = ok;
            job->done = true;
            job_done.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        for (std::thread &worker : workers) worker.join();
        workers.clear();
    }

    bool flush_output() {
        if (output.bytes.empty()) return true;
        const bool ok = sink(context, output.bytes.data(), output.bytes.size());
        output.bytes.clear();
        return ok;
    }

    // Splices the oldest block once its worker is done; with `wait`, waits for it.
    bool splice_oldest(bool wait) {
        std::shared_ptr<block_job> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (in_order.empty()) return true;
            if (!in_order.front()->done) {
                if (!wait) return true;
                job_done.wait(lock, [&] { return in_order.front()->done; });
            }
            job = in_order.front();
            in_order.pop_front();
        }
        uint64_t end_magic = 0;
        uint32_t block_crc = 0;
        if (!job->ok || !find_stream_end(job->stream, &end_magic, &block_crc)) return false;
        output.append(job->stream.data() + STREAM_HEADER_BITS / 8, end_magic - STREAM_HEADER_BITS);
        combined_crc = fold_block_crc(combined_crc, block_crc);
        return flush_output();
    }

    bool dispatch(std::vector<unsigned char> &&input) {
        auto job = std::make_shared<block_job>();
        job->input = std::move(input);
        // Bounded look-ahead: at most one block waiting beyond the workers'.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (in_order.size() < max_in_flight) {
                    in_order.push_back(job);
                    waiting.push_back(job);
                    break;
                }
            }
            if (!splice_oldest(true)) return false;
        }
        work_ready.notify_one();
        return splice_oldest(false);
    }

    // The open block is full: everything but its open run goes to a worker.
    bool end_block() {
        const size_t carried = splitter.cut();
        std::vector<unsigned char> next(current.end() - static_cast<std::ptrdiff_t>(carried), current.end());
        current.resize(current.size() - carried);
        std::vector<unsigned char> block = std::move(current);
        current = std::move(next);
        current.reserve(static_cast<size_t>(splitter.capacity) + 1024);
        return dispatch(std::move(block));
    }

    bool write(const unsigned char *bytes, size_t count) {
        while (count > 0) {
            const size_t fits = splitter.feed(bytes, count);
            current.insert(current.end(), bytes, bytes + fits);
            bytes += fits;
            count -= fits;
            if (count > 0 && !end_block()) return false;
        }
        return true;
    }

    bool finish() {
        if (splitter.full() && !end_block()) return false;
        if (!current.empty() && !dispatch(std::move(current))) return false;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (in_order.empty()) break;
            }
            if (!splice_oldest(true)) return false;
        }
        output.put(END_OF_STREAM_MAGIC, MAGIC_BITS);
        output.put(combined_crc, CRC_BITS);
        if (output.pending_bits) output.put(0, 8 - output.pending_bits);
        return flush_output();
    }
};

parallel_bzip2 *parallel_bzip2_start(int level, int threads, compressed_sink_fn sink, void *context) {
    if (level < 1 || level > 9 || threads < 1) return nullptr;
    auto compressor = std::make_unique<parallel_bzip2>(level, sink, context, threads);
    compressor->workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        std::thread worker = kv::start_quiet_thread([c = compressor.get()] { c->worker_main(); });
        if (!worker.joinable()) break;
        compressor->workers.push_back(std::move(worker));
    }
    if (compressor->workers.empty()) return nullptr;
    const unsigned char header[4] = {'B', 'Z', 'h', static_cast<unsigned char>('0' + level)};
    compressor->output.bytes.assign(header, header + 4);
    compressor->current.reserve(static_cast<size_t>(compressor->splitter.capacity) + 1024);
    return compressor.release();
}

bool parallel_bzip2_write(parallel_bzip2 *compressor, const void *bytes, size_t count) {
    if (compressor->failed) return false;
    if (!compressor->write(static_cast<const unsigned char *>(bytes), count)) compressor->failed = true;
    return !compressor->failed;
}

bool parallel_bzip2_finish(parallel_bzip2 *compressor) {
    const bool ok = !compressor->failed && compressor->finish();
    parallel_bzip2_abandon(compressor);
    return ok;
}

void parallel_bzip2_abandon(parallel_bzip2 *compressor) {
    compressor->stop();
    delete compressor;
}

size_t bzip2_block_sizes(const unsigned char *bytes, size_t size, int level, size_t *sizes, size_t capacity) {
    block_splitter splitter(level);
    size_t blocks = 0;
    size_t block_start = 0;
    size_t at = 0;
    auto record = [&](size_t end) {
        if (blocks < capacity) sizes[blocks] = end - block_start;
        ++blocks;
        block_start = end;
    };
    while (at < size) {
        at += splitter.feed(bytes + at, size - at);
        if (at < size) record(at - splitter.cut());
    }
    if (splitter.full()) record(size - splitter.cut());
    if (size > block_start) record(size);
    return blocks;
}

int default_compress_threads() {
    return std::min(kv::usable_cpu_count(), MAX_DEFAULT_THREADS);
}

}  // namespace kvpack
