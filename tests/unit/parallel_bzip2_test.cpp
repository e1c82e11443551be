// kvpack's parallel compressor against libbzip2 itself: the same bytes as
// one compressor given the same input (BZ_RUN, then BZ_FINISH), for any
// number of threads and any way the input arrives.
#include "parallel_bzip2.hpp"

#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/bz_streams.hpp"

namespace {

// Sink for the compressor: context must point to a live std::string, and returning true lets the
// compression go on.
bool append(void *context, const void *bytes, size_t count) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(bytes), count);
    return true;
}

// The output string's address is the sink's context, so the string must outlive the compressor.
// The last piece is cut to what remains, and an empty input makes no write call at all, only start
// and finish.
std::string parallel_compress(const std::string &plain, int level, int threads, size_t piece = 1 << 16) {
    std::string out;
    kvpack::parallel_bzip2 *compressor = kvpack::parallel_bzip2_start(level, threads, append, &out);
    EXPECT_NE(compressor, nullptr);
    if (!compressor) return {};
    for (size_t at = 0; at < plain.size(); at += piece)
        EXPECT_TRUE(kvpack::parallel_bzip2_write(compressor, plain.data() + at, std::min(piece, plain.size() - at)));
    EXPECT_TRUE(kvpack::parallel_bzip2_finish(compressor));
    return out;
}

// The whole stream is handed over at the start and never refilled, while the output is drained
// through a 64 KiB window. A code other than BZ_OK ends the loop, and only BZ_STREAM_END passes
// the check after it.
std::string decompress(const std::string &stream) {
    std::string plain;
    bz_stream s{};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = const_cast<char *>(stream.data());
    s.avail_in = static_cast<unsigned>(stream.size());
    std::vector<char> window(1 << 16);
    int code;
    do {
        s.next_out = window.data();
        s.avail_out = static_cast<unsigned>(window.size());
        code = BZ2_bzDecompress(&s);
        // What is left in avail_out was not written this round, so the difference is the count of
        // fresh bytes.
        plain.append(window.data(), window.size() - s.avail_out);
    } while (code == BZ_OK);
    BZ2_bzDecompressEnd(&s);
    EXPECT_EQ(code, BZ_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);  // one stream, nothing after it
    return plain;
}

// Block ends fall where the run-length step fills a block: inputs made to put
// a run exactly across that point, or to fill a block with the last byte.
std::vector<std::pair<std::string, std::string>> edge_inputs() {
    const size_t capacity = 100000 - 19;  // level 1
    std::vector<std::pair<std::string, std::string>> inputs;
    inputs.push_back({"empty", ""});
    inputs.push_back({"one byte", "a"});
    std::string distinct = kvtest::random_data(capacity, 1);
    inputs.push_back({"exactly one block", distinct});
    inputs.push_back({"one byte more", distinct + "q"});
    // The run-length step writes a run of 4 to 255 equal bytes as four bytes and a count, and
    // shorter runs as they are. The lengths sit on both sides of these limits; 600 splits into
    // 255, 255 and 90.
    for (size_t run : {1, 2, 3, 4, 5, 254, 255, 256, 300, 600})
        for (size_t shift : {0, 1, 2, 3, 4, 5}) {
            // The run starts shift bytes before the block is full: with shift 3 the text is 99978
            // bytes long and three places are left.
            std::string text = kvtest::random_data(capacity - shift, static_cast<unsigned>(run));
            // No accidental runs right before the planted one.
            for (size_t i = 1; i < text.size(); ++i)
                if (text[i] == text[i - 1]) text[i] = static_cast<char>(text[i] + 1);
            // A last byte other than 'z' keeps the planted run from starting early.
            text.back() = 'x';
            text += std::string(run, 'z') + kvtest::random_data(500, 9);
            inputs.push_back({"run " + std::to_string(run) + " at -" + std::to_string(shift), text});
        }
    // At 5 bytes per 255 zeros a block takes 5099235 of them, so this input spans three blocks.
    inputs.push_back({"zeros", std::string(12000000, '\0')});
    inputs.push_back({"mixed", kvtest::mixed_data(1300000, 3)});
    return inputs;
}

TEST(ParallelBzip2, SameBytesAsLibbzip2AtBlockEdges) {
    for (const auto &[name, plain] : edge_inputs()) {
        const std::string expected = kvtest::bz_compress(plain, 1);
        for (int threads : {2, 3}) {
            // Pieces of 7777 bytes do not divide a block evenly, so block ends fall inside a
            // piece.
            const std::string got = parallel_compress(plain, 1, threads, threads == 3 ? 7777 : 1 << 16);
            EXPECT_EQ(got.size(), expected.size()) << name << ", threads " << threads;
            // Comparing inside EXPECT_TRUE keeps a failure from printing both binary streams.
            EXPECT_TRUE(got == expected) << name << ", threads " << threads;
        }
    }
}

TEST(ParallelBzip2, SameBytesAtEveryLevel) {
    for (int level = 1; level <= 9; ++level) {
        const std::string plain = kvtest::mixed_data(static_cast<size_t>(level) * 100000 * 2 + 3333, 20 + level);
        const std::string expected = kvtest::bz_compress(plain, level);
        const std::string got = parallel_compress(plain, level, 2);
        EXPECT_TRUE(got == expected) << "level " << level;
        EXPECT_TRUE(decompress(got) == plain) << "level " << level;
    }
}

TEST(ParallelBzip2, BlockSizesFollowTheRunLengthStep) {
    // Distinct bytes: every block holds exactly its capacity.
    std::string distinct = kvtest::random_data(250000, 4);
    // One forward pass is enough: a raised byte may now equal its successor, but that one is
    // compared next.
    for (size_t i = 1; i < distinct.size(); ++i)
        if (distinct[i] == distinct[i - 1]) distinct[i] = static_cast<char>(distinct[i] + 1);
    size_t sizes[8];
    ASSERT_EQ(kvpack::bzip2_block_sizes(reinterpret_cast<const unsigned char *>(distinct.data()), distinct.size(), 1,
                                        sizes, 8),
              3u);
    EXPECT_EQ(sizes[0], 99981u);
    EXPECT_EQ(sizes[1], 99981u);
    EXPECT_EQ(sizes[2], 250000u - 2 * 99981u);
    // Runs of 255 take 5 bytes each: 19997 of them fill a block of 99985.
    const std::string zeros(255 * 20000, '\0');
    // After 19996 runs the block holds 99980 bytes, one below the limit of 99981, so one more run
    // still goes in. The other three runs make the second block.
    ASSERT_EQ(kvpack::bzip2_block_sizes(reinterpret_cast<const unsigned char *>(zeros.data()), zeros.size(), 1, sizes,
                                        8),
              2u);
    EXPECT_EQ(sizes[0], 255u * 19997u);
}

// The count includes "." and "..", so it is only good for comparing with another count of the same
// directory.
size_t entries(const char *directory) {
    size_t count = 0;
    if (DIR *dir = opendir(directory)) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// Accepts the first call and refuses the later ones; the context also counts the calls.
bool refuse_after_first(void *context, const void *, size_t) {
    return (*static_cast<int *>(context))++ == 0;
}

TEST(ParallelBzip2, FailingSinkStopsAndLeavesNoThreads) {
    parallel_compress("warm", 1, 2);  // sanitizer runtimes start a helper thread with the first thread
    const size_t threads_before = entries("/proc/self/task");
    const std::string plain = kvtest::mixed_data(2000000, 5);
    int calls = 0;
    kvpack::parallel_bzip2 *compressor = kvpack::parallel_bzip2_start(1, 4, refuse_after_first, &calls);
    ASSERT_NE(compressor, nullptr);
    bool ok = true;
    // The refusal may show up in a write or only in finish, so the loop stops at the first failed
    // write. Exactly one of finish and abandon then runs, as each ends the compressor's life.
    for (size_t at = 0; ok && at < plain.size(); at += 65536)
        ok = kvpack::parallel_bzip2_write(compressor, plain.data() + at, std::min<size_t>(65536, plain.size() - at));
    if (ok)
        EXPECT_FALSE(kvpack::parallel_bzip2_finish(compressor));  // releases it
    else
        kvpack::parallel_bzip2_abandon(compressor);
    // Two calls prove that the sink did refuse once, since the first was accepted.
    EXPECT_GE(calls, 2);
    EXPECT_EQ(entries("/proc/self/task"), threads_before);

    compressor = kvpack::parallel_bzip2_start(9, 2, append, &calls);
    kvpack::parallel_bzip2_abandon(compressor);  // abandoned before any input
    EXPECT_EQ(entries("/proc/self/task"), threads_before);
}

}  // namespace
