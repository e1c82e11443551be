// The block-parallel decoder against the sequential bridge: for every body,
// valid or damaged, the same sink bytes, status and messages.
#include "extract/parallel_bunzip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/system/cpu_count.hpp"
#include "support/bz_streams.hpp"
#include "support/tempdir.hpp"

namespace {

using kv::extract::bzunzip_context;
using kv::extract::magic_candidate;
using kv::extract::parallel_options;
using kv::extract::parallel_report;

// The messages are the outcome's line and whatever a decoder printed itself
// (which should be nothing).
struct outcome {
    int32_t status = 0;
    uint64_t produced = 0;
    std::string output;
    std::string messages;
};

// The sink's behaviour; the fake source hands out the file from the body's
// first byte to the file's end, as the record source does.
struct fake_io {
    const std::string *file;
    size_t at;
    std::string output;
    int32_t sink_result = 0;
    bool slow = false;
    int pause_us = 0;  // a sink slower than decoding: this long at every call
    int calls = 0;
};

int32_t fake_read(bzunzip_context *context, char *buffer, int32_t capacity) {
    auto *io = static_cast<fake_io *>(context->user_data);
    size_t n = std::min<size_t>(static_cast<size_t>(capacity), io->file->size() - io->at);
    std::memcpy(buffer, io->file->data() + io->at, n);
    io->at += n;
    return static_cast<int32_t>(n);
}

int32_t fake_write(bzunzip_context *context, const char *bytes, int32_t count) {
    auto *io = static_cast<fake_io *>(context->user_data);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 4096);
    io->output.append(bytes, static_cast<size_t>(count));
    if (io->slow && ++io->calls % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (io->pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(io->pause_us));
    return io->sink_result;
}

// A body placed in a file between other bytes, as a record lies in a package.
class body_file {
  public:
    explicit body_file(const std::string &body, size_t length_cut = std::string::npos) {
        fd_ = ::open((dir_ / "package").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        load(body, length_cut);
    }
    ~body_file() { ::close(fd_); }

    // Puts another body in the same file (the record's length may be cut short).
    void load(const std::string &body, size_t length_cut = std::string::npos) {
        file_ = kvtest::random_data(37, 11) + body + kvtest::random_data(300, 12);
        EXPECT_EQ(::pwrite(fd_, file_.data(), file_.size(), 0), static_cast<ssize_t>(file_.size()));
        EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(file_.size())), 0);
        length_ = std::min(body.size(), length_cut);
    }

    // With `capture` off, messages go to standard error for the caller to capture.
    outcome sequential(fake_io io = {}, bool capture = true) const {
        io.file = &file_;
        io.at = 37;
        outcome result;
        if (capture) testing::internal::CaptureStderr();
        const kv::extract::decode_outcome decoded = kv::extract::bzunzip_outcome(&io, fake_read, fake_write);
        if (capture) result.messages = testing::internal::GetCapturedStderr();
        result.messages += kv::extract::decode_outcome_text(decoded);
        result.status = decoded.status;
        result.produced = decoded.produced;
        result.output = std::move(io.output);
        return result;
    }

    outcome parallel(parallel_options options, fake_io io = {}, bool capture = true) const {
        io.file = &file_;
        io.at = 37;
        outcome result;
        kv::extract::compressed_body body = {fd_, 37, length_};
        if (capture) testing::internal::CaptureStderr();
        const kv::extract::decode_outcome decoded = kv::extract::parallel_bunzip(body, options, &io, fake_read, fake_write);
        if (capture) result.messages = testing::internal::GetCapturedStderr();
        result.messages += kv::extract::decode_outcome_text(decoded);
        result.status = decoded.status;
        result.produced = decoded.produced;
        result.output = std::move(io.output);
        return result;
    }

  private:
    kvtest::TempDir dir_;
    std::string file_;
    int fd_ = -1;
    uint64_t length_ = 0;
};

parallel_options eager(int threads, parallel_report *report = nullptr) {
    parallel_options options = kv::extract::default_parallel_options(threads);
    options.min_parallel_length = 0;
    options.report = report;
    return options;
}

void expect_same(const outcome &parallel, const outcome &sequential, const std::string &what) {
    EXPECT_EQ(parallel.status, sequential.status) << what;
    EXPECT_EQ(parallel.messages, sequential.messages) << what;
    EXPECT_EQ(parallel.produced, sequential.produced) << what;
    EXPECT_EQ(parallel.produced, parallel.output.size()) << what;
    EXPECT_EQ(parallel.output.size(), sequential.output.size()) << what;
    EXPECT_TRUE(parallel.output == sequential.output) << what;
}

// Decodes with the parallel path and the bridge and compares; returns the report.
parallel_report differential(const std::string &body, int threads = 2, const std::string &what = "",
                             size_t length_cut = std::string::npos) {
    body_file file(body, length_cut);
    parallel_report report{};
    expect_same(file.parallel(eager(threads, &report)), file.sequential(), what);
    EXPECT_EQ(report.chunks_out, 0u) << what;
    return report;
}

// Many variants of a body, decoded both ways in one file; the messages of all
// runs are compared as one transcript each way (capturing them run by run
// would cost more than the runs).
struct variant {
    std::string body;
    size_t length_cut;
    std::string name;
};

void differential_batch(const std::vector<variant> &variants) {
    body_file file("");
    std::vector<outcome> sequential, parallel;
    testing::internal::CaptureStderr();
    for (const variant &v : variants) {
        file.load(v.body, v.length_cut);
        sequential.push_back(file.sequential({}, false));
    }
    const std::string sequential_messages = testing::internal::GetCapturedStderr();
    std::vector<parallel_report> reports(variants.size());
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < variants.size(); ++i) {
        file.load(variants[i].body, variants[i].length_cut);
        parallel.push_back(file.parallel(eager(2, &reports[i]), {}, false));
    }
    const std::string parallel_messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parallel_messages, sequential_messages);
    for (size_t i = 0; i < variants.size(); ++i) {
        expect_same(parallel[i], sequential[i], variants[i].name);
        EXPECT_EQ(reports[i].chunks_out, 0u) << variants[i].name;
    }
}

// ---- valid bodies ---------------------------------------------------------------

TEST(ParallelBunzip, EveryLevelDecodesInParallelToTheSameBytes) {
    for (int level = 1; level <= 9; ++level) {
        const std::string plain = kvtest::mixed_data(static_cast<size_t>(level) * 100000 * 5 / 2, level);
        const std::string body = kvtest::bz_compress(plain, level);
        body_file file(body);
        parallel_report report{};
        outcome got = file.parallel(eager(2, &report));
        EXPECT_EQ(got.status, 0) << "level " << level;
        EXPECT_TRUE(got.output == plain) << "level " << level;
        EXPECT_EQ(got.messages, "");
        EXPECT_FALSE(report.sequential) << "level " << level;
        EXPECT_EQ(report.blocks, 3u) << "level " << level;
    }
}

TEST(ParallelBunzip, ShapesOfValidBodies) {
    const struct {
        const char *name;
        std::string plain;
        int level;
        size_t block_input;
        uint64_t blocks;
    } cases[] = {
        {"empty", "", 9, 0, 0},
        {"one byte", "x", 9, 0, 1},
        {"one full block", kvtest::random_data(899981, 5), 9, 0, 1},
        {"one byte more", kvtest::random_data(899982, 5), 9, 0, 2},
        {"random", kvtest::random_data(700000, 6), 2, 0, 4},
        {"zeros", std::string(3000000, '\0'), 1, 0, 1},
        {"many small blocks", kvtest::mixed_data(400000, 7), 5, 1000, 400},
    };
    for (const auto &c : cases) {
        const std::string body = kvtest::bz_compress(c.plain, c.level, c.block_input);
        for (int threads : {2, 3, 8}) {
            const std::string what = std::string(c.name) + ", threads " + std::to_string(threads);
            parallel_report report = differential(body, threads, what);
            EXPECT_EQ(report.blocks, c.blocks) << what;
            EXPECT_FALSE(report.sequential) << what;
        }
    }
}

TEST(ParallelBunzip, OneThreadOrASmallBodyIsTheSequentialLoopAlone) {
    const std::string body = kvtest::bz_compress(kvtest::mixed_data(300000), 1);
    body_file file(body);
    parallel_report report{};
    parallel_options options = kv::extract::default_parallel_options(1);
    options.min_parallel_length = 0;
    options.report = &report;
    expect_same(file.parallel(options), file.sequential(), "one thread");
    EXPECT_TRUE(report.sequential);
    EXPECT_EQ(report.blocks, 0u);

    options = kv::extract::default_parallel_options(2);
    options.report = &report;
    ASSERT_LT(body.size(), options.min_parallel_length);
    expect_same(file.parallel(options), file.sequential(), "small body");
    EXPECT_TRUE(report.sequential);

    // The minimum length itself is long enough; one byte less is not.
    const struct {
        uint64_t minimum;
        bool parallel;
    } edges[] = {{body.size(), true}, {body.size() + 1, false}};
    for (const auto &edge : edges) {
        options.min_parallel_length = edge.minimum;
        expect_same(file.parallel(options), file.sequential(), "minimum " + std::to_string(edge.minimum));
        EXPECT_EQ(report.sequential, !edge.parallel) << "minimum " << edge.minimum;
        EXPECT_EQ(report.blocks > 0, edge.parallel) << "minimum " << edge.minimum;
    }
}

// Blocks that decode to tens of megabytes go to the sink window by window
// instead of being held whole; a tiny budget forces that for every block.
TEST(ParallelBunzip, OutputOverTheBudgetIsDecodedAgainIntoTheSink) {
    const std::string plain = std::string(20000000, '\0') + kvtest::mixed_data(300000) + std::string(5000000, 'z');
    const std::string body = kvtest::bz_compress(plain, 9);
    for (size_t budget : {size_t{1}, size_t{3} << 20}) {
        body_file file(body);
        parallel_report report{};
        parallel_options options = eager(2, &report);
        options.output_budget = budget;
        outcome got = file.parallel(options);
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(got.output == plain) << "budget " << budget;
        EXPECT_FALSE(report.sequential);
        EXPECT_GT(report.redecoded, 0u) << "budget " << budget;
    }
}

// A sink slower than the workers (an archive of many small files) keeps the
// budget full; the workers then wait for the chunks the delivered blocks give
// back instead of leaving their blocks to be decoded again on the sink's
// thread. Every block fits in one chunk, but not every block decoded ahead.
TEST(ParallelBunzip, ASlowSinkMakesTheWorkersWaitInsteadOfDecodingTwice) {
    const std::string body = kvtest::bz_compress(kvtest::mixed_data(1500000, 9), 2);
    body_file file(body);
    for (int threads : {2, 3}) {
        fake_io io;
        io.pause_us = 300;
        parallel_report report{};
        parallel_options options = eager(threads, &report);
        options.output_budget = 1;  // the least: two chunks
        expect_same(file.parallel(options, io), file.sequential(), "threads " + std::to_string(threads));
        EXPECT_FALSE(report.sequential);
        EXPECT_GT(report.blocks, 4u);
        EXPECT_EQ(report.redecoded, 0u) << "threads " << threads;
        EXPECT_EQ(report.chunks_out, 0u);
    }
}

TEST(ParallelBunzip, SlowOrFailingSinkGetsTheSameBytes) {
    const std::string body = kvtest::bz_compress(kvtest::mixed_data(1500000, 9), 2);
    body_file file(body);
    for (int32_t sink_result : {0, -1}) {
        fake_io io;
        io.slow = true;
        io.sink_result = sink_result;
        parallel_report report{};
        expect_same(file.parallel(eager(2, &report), io), file.sequential(io), "sink");
        EXPECT_FALSE(report.sequential);
    }
}

// ---- damaged bodies ---------------------------------------------------------------

// A small multi-block body: every truncation and every single-bit flip.
TEST(ParallelBunzip, EveryTruncationAndBitFlipOfASmallBody) {
    std::string plain;
    for (int line = 0; plain.size() < 1000; ++line) plain += "line " + std::to_string(line * 7 % 13) + " of the script\n";
    const std::string body = kvtest::bz_compress(plain, 9, 300);
    ASSERT_LT(body.size(), 900u);
    std::vector<variant> variants;
    for (size_t length = 0; length < body.size(); ++length)
        variants.push_back({body, length, "length " + std::to_string(length)});
    for (size_t bit = 0; bit < 8 * body.size(); ++bit) {
        std::string damaged = body;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
        variants.push_back({damaged, std::string::npos, "bit " + std::to_string(bit)});
    }
    differential_batch(variants);
}

// A large body: flips and cuts aimed at its structure.
TEST(ParallelBunzip, DamageAtTheStructureOfALargeBody) {
    const std::string plain = kvtest::mixed_data(250000, 8);
    const std::string body = kvtest::bz_compress(plain, 1);
    std::vector<magic_candidate> magics;
    kv::extract::scan_magics(reinterpret_cast<const unsigned char *>(body.data()), body.size(), 32, 8 * body.size(),
                             0, magics);
    ASSERT_EQ(magics.size(), 4u);  // three blocks and the end of the stream
    std::vector<uint64_t> bits = {0, 7, 16, 24, 26, 31};  // the header and its level digit
    for (const auto &m : magics) {
        for (uint64_t off : {0, 23, 47}) bits.push_back(m.bit + off);         // the magic
        for (uint64_t off : {48, 60, 79}) bits.push_back(m.bit + off);       // stored CRC
        if (m.kind == kv::extract::MAGIC_BLOCK)
            for (uint64_t off : {80, 81, 104, 2000}) bits.push_back(m.bit + off);  // randomised bit, origin, tables
    }
    bits.push_back(8 * body.size() - 1);  // padding
    std::vector<variant> variants;
    for (uint64_t bit : bits) {
        std::string damaged = body;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
        variants.push_back({damaged, std::string::npos, "flip " + std::to_string(bit)});
    }
    for (const auto &m : magics)
        for (uint64_t off : {0, 48, 200}) {
            size_t length = static_cast<size_t>((m.bit + off) / 8);
            variants.push_back({body, length, "cut " + std::to_string(length)});
        }
    variants.push_back({body, body.size() - 1, "cut one byte short"});
    differential_batch(variants);
}

// ---- false magics -------------------------------------------------------------------

TEST(ParallelBunzip, FalseMagicsOfBothKindsChangeNothing) {
    const std::string plain = kvtest::mixed_data(700000, 10);
    const std::string body = kvtest::bz_compress(plain, 1);
    const uint64_t body_bits = 8 * body.size();
    // Roughly one per block, a few per block, many per block.
    for (uint64_t per_block : {0, 1, 4, 300}) {
        std::mt19937_64 random(per_block);
        std::vector<magic_candidate> extra;
        const uint64_t count = per_block == 0 ? 2 : per_block * 7;
        for (uint64_t i = 0; i < count; ++i)
            extra.push_back({32 + random() % (body_bits - 80),
                             i % 2 ? kv::extract::MAGIC_BLOCK : kv::extract::MAGIC_END_OF_STREAM});
        body_file file(body);
        parallel_report report{};
        parallel_options options = eager(2, &report);
        options.extra_candidates = extra.data();
        options.extra_candidate_count = extra.size();
        outcome got = file.parallel(options);
        EXPECT_EQ(got.status, 0) << per_block;
        EXPECT_TRUE(got.output == plain) << per_block;
        if (per_block <= 4) {
            EXPECT_FALSE(report.sequential) << per_block;
            EXPECT_GT(report.merges, 0u) << per_block;
        }
        // Speculative jobs behind a merge are abandoned: their output chunks
        // still go back to the pool.
        EXPECT_EQ(report.chunks_out, 0u) << per_block;
    }
}

TEST(ParallelBunzip, FalseMagicsBesideRealOnesAndInDamagedBodies) {
    const std::string body = kvtest::bz_compress(kvtest::mixed_data(350000, 12), 1);
    std::vector<magic_candidate> real;
    kv::extract::scan_magics(reinterpret_cast<const unsigned char *>(body.data()), body.size(), 32, 8 * body.size(), 0,
                             real);
    std::vector<magic_candidate> extra;
    for (const auto &m : real)
        for (int64_t off : {-9, -1, 1, 8, 48, 80})
            extra.push_back({static_cast<uint64_t>(static_cast<int64_t>(m.bit) + off), m.kind});
    std::string damaged = body;
    damaged[body.size() / 2] ^= 0x10;
    for (const std::string *b : {&body, static_cast<const std::string *>(&damaged)}) {
        body_file file(*b);
        parallel_report report{};
        parallel_options options = eager(2, &report);
        options.extra_candidates = extra.data();
        options.extra_candidate_count = extra.size();
        expect_same(file.parallel(options), file.sequential(), b == &body ? "valid" : "damaged");
        EXPECT_EQ(report.chunks_out, 0u) << (b == &body ? "valid" : "damaged");
    }
}

// ---- memory ---------------------------------------------------------------------------

// Junk after a block magic: the piece from that magic to the next one is
// longer than any block, so no worker reads it (it would hold it twice) and
// the sequential loop reports the damage.
TEST(ParallelBunzip, JunkAfterABlockMagicIsNeverReadWhole) {
    for (int level : {1, 9}) {
        const std::string body = kvtest::bz_compress(kvtest::mixed_data(250000, 14), level, 60000);
        std::vector<magic_candidate> magics;
        kv::extract::scan_magics(reinterpret_cast<const unsigned char *>(body.data()), body.size(), 32,
                                 8 * body.size(), 0, magics);
        ASSERT_GE(magics.size(), 4u);
        // Junk in front of the byte that ends the last block and starts the end of the stream.
        const size_t cut = static_cast<size_t>(magics.back().bit / 8);
        const size_t limit = static_cast<size_t>(kv::bzip2::max_block_bits(level) / 8 + 1);
        const std::string damaged = body.substr(0, cut) + kvtest::random_data(limit + (4u << 20), 15) + body.substr(cut);
        body_file file(damaged);
        parallel_report report{};
        const std::string what = "level " + std::to_string(level);
        expect_same(file.parallel(eager(2, &report)), file.sequential(), what);
        EXPECT_TRUE(report.sequential) << what;
        EXPECT_GT(report.largest_piece, 0u) << what;  // the blocks before the junk were read
        EXPECT_LE(report.largest_piece, limit) << what;
        EXPECT_EQ(report.chunks_out, 0u) << what;
    }
}

// A worker that runs out of memory ends the parallel run, not the process:
// the sequential loop gives the one-thread result, whatever the worker held.
uint64_t failing_piece_bit = 0;
bool fail_one_piece(uint64_t first_bit) { return first_bit == failing_piece_bit; }
bool fail_every_piece(uint64_t) { return true; }

TEST(ParallelBunzip, AWorkerOutOfMemoryLeavesTheStreamToTheSequentialLoop) {
    const std::string plain = kvtest::mixed_data(900000, 16);
    const std::string body = kvtest::bz_compress(plain, 1);
    std::vector<magic_candidate> magics;
    kv::extract::scan_magics(reinterpret_cast<const unsigned char *>(body.data()), body.size(), 32, 8 * body.size(), 0,
                             magics);
    ASSERT_GE(magics.size(), 8u);
    std::string damaged = body;
    damaged[static_cast<size_t>(magics[5].bit / 8) + 300] ^= 0x04;
    const struct {
        const char *name;
        bool (*fault)(uint64_t);
        uint64_t bit;
    } cases[] = {
        {"first piece", fail_one_piece, magics[0].bit},
        {"a later piece", fail_one_piece, magics[4].bit},
        {"every piece", fail_every_piece, 0},
    };
    for (const std::string *b : {&body, static_cast<const std::string *>(&damaged)}) {
        body_file file(*b);
        const outcome one_thread = file.sequential();
        for (const auto &c : cases) {
            for (int threads : {2, 4}) {
                const std::string what = std::string(b == &body ? "valid, " : "damaged, ") + c.name + ", threads " +
                                         std::to_string(threads);
                failing_piece_bit = c.bit;
                parallel_report report{};
                parallel_options options = eager(threads, &report);
                options.worker_fault = c.fault;
                expect_same(file.parallel(options), one_thread, what);
                EXPECT_TRUE(report.sequential) << what;
                EXPECT_EQ(report.chunks_out, 0u) << what;
                EXPECT_EQ(kv::extract::live_decoder_workers(), 0) << what;
            }
        }
    }
}

// ---- threads and descriptors ----------------------------------------------------------

size_t entries(const char *directory) {
    size_t count = 0;
    if (DIR *dir = opendir(directory)) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// The number of threads the process has once it holds still: a joined thread
// may stay listed for a moment after the join returns.
size_t settled_thread_count(size_t expected) {
    size_t count = entries("/proc/self/task");
    for (int wait = 0; wait < 200 && count != expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = entries("/proc/self/task");
    }
    return count;
}

TEST(ParallelBunzip, NoThreadOrDescriptorOutlivesARun) {
    const std::string good = kvtest::bz_compress(kvtest::mixed_data(1200000, 13), 1);
    std::string bad = good;
    bad[bad.size() / 3] ^= 0x01;
    body_file good_file(good), bad_file(bad), cut_file(good, good.size() / 2);
    // Sanitizer runtimes start a helper thread with a program's first thread.
    good_file.parallel(eager(2));
    const size_t threads_before = entries("/proc/self/task");
    const size_t fds_before = entries("/proc/self/fd");
    for (int round = 0; round < 3; ++round) {
        for (const body_file *file : {&good_file, &bad_file, &cut_file}) {
            file->parallel(eager(4));
            EXPECT_EQ(kv::extract::live_decoder_workers(), 0);
        }
        EXPECT_EQ(settled_thread_count(threads_before), threads_before);
        EXPECT_EQ(entries("/proc/self/fd"), fds_before);
    }
}

TEST(ParallelBunzip, ThreadCountFromTheEnvironment) {
    const char *saved = std::getenv("KVINSTALL_THREADS");
    std::string saved_value = saved ? saved : "";
    const int usable = std::min(kv::usable_cpu_count(), 8);
    const struct {
        const char *value;
        int threads;
    } cases[] = {{"1", 1}, {"2", 2}, {"16", 16}, {"64", 64}, {"65", usable}, {"0", usable},
                 {"-3", usable}, {"4x", usable}, {"", usable}};
    for (auto &c : cases) {
        setenv("KVINSTALL_THREADS", c.value, 1);
        EXPECT_EQ(kv::extract::decoder_threads(), c.threads) << '"' << c.value << '"';
    }
    unsetenv("KVINSTALL_THREADS");
    EXPECT_EQ(kv::extract::decoder_threads(), usable);
    if (saved) setenv("KVINSTALL_THREADS", saved_value.c_str(), 1);
}

}  // namespace
