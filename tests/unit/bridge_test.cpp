#include "extract/decoder.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kv::extract;

// The block size is in units of 100,000 bytes, so 1 makes large samples span blocks sooner than 9.
std::string compress(const std::string &plain, int block_size = 9) {
    // Room for the input plus one percent plus 600 bytes, the worst case libbz2 asks for when data
    // does not shrink.
    std::vector<char> out(plain.size() + plain.size() / 100 + 600);
    auto out_size = static_cast<unsigned>(out.size());
    int code = BZ2_bzBuffToBuffCompress(out.data(), &out_size, const_cast<char *>(plain.data()),
                                        static_cast<unsigned>(plain.size()), block_size, 0, 0);
    EXPECT_EQ(code, BZ_OK);
    return std::string(out.data(), out_size);
}

// Mixed content: runs that compress well and noise that does not.
std::string sample(size_t size, unsigned seed = 1) {
    // A fixed seed makes a failing test repeatable.
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        if (random() % 2)
            text.append(random() % 300, static_cast<char>('a' + random() % 26));
        else
            for (int i = random() % 300; i > 0; --i) text.push_back(static_cast<char>(random()));
    }
    // The last run or noise stretch may overshoot, so the text is cut to the exact size.
    text.resize(size);
    return text;
}

// The fake source hands out `input` in pieces whose sizes cycle through
// `pieces`, never more than asked; the fake sink records every call.
struct Fake {
    // A default Fake is an empty input read in pieces of 2048 with a sink that does not stop.
    // Tests reset to this state between cases by assigning Fake{}.
    std::string input;
    std::vector<int32_t> pieces{2048};
    size_t at = 0;
    size_t piece_index = 0;
    int source_calls = 0;
    int source_calls_after_end = 0;
    std::string output;
    std::vector<int32_t> sink_counts;
    int stop_after_calls = -1;  // the sink answers BZUNZIP_STOP on this call (0-based); -1: never
};
// Points at the running fixture's state. Assigning a new Fake to that state keeps the address, so
// the pointer stays valid across cases.
Fake *fake = nullptr;

int32_t fake_read(bzunzip_context *context, char *buffer, int32_t capacity) {
    EXPECT_EQ(context->user_data, fake);
    ++fake->source_calls;
    // Zero means end of input. Calls made at that point are counted separately, so tests can see
    // whether the bridge asks again after the end.
    if (fake->at >= fake->input.size()) {
        ++fake->source_calls_after_end;
        return 0;
    }
    int32_t piece = fake->pieces[fake->piece_index++ % fake->pieces.size()];
    // The smallest of the piece size, the caller's buffer and the remaining input wins. With
    // pieces of 2048 and 989 bytes left, for example, 989 are copied.
    auto n = static_cast<int32_t>(std::min<size_t>({static_cast<size_t>(piece), static_cast<size_t>(capacity),
                                                    fake->input.size() - fake->at}));
    std::memcpy(buffer, fake->input.data() + fake->at, static_cast<size_t>(n));
    fake->at += static_cast<size_t>(n);
    return n;
}

int32_t fake_write(bzunzip_context *, const char *bytes, int32_t count) {
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 4096);
    fake->sink_counts.push_back(count);
    fake->output.append(bytes, static_cast<size_t>(count));
    // The call has already been recorded, so size - 1 is its 0-based index. With stop_after_calls
    // at 2 the third call answers stop, and with -1 no index matches.
    if (static_cast<int>(fake->sink_counts.size()) - 1 == fake->stop_after_calls) return BZUNZIP_STOP;
    return -1;  // any other answer is not looked at
}

class Bridge : public testing::Test {
  protected:
    void SetUp() override { fake = &state; }
    void TearDown() override { fake = nullptr; }

    // The bridge prints nothing: what it found is its outcome's line, and the
    // outcome counts every byte the sink was handed.
    int32_t run(std::string *line = nullptr) {
        testing::internal::CaptureStderr();
        const decode_outcome outcome = bzunzip_outcome(&state, fake_read, fake_write);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(outcome.produced, state.output.size());
        if (line) *line = decode_outcome_text(outcome);
        else EXPECT_EQ(decode_outcome_text(outcome), "");
        return outcome.status;
    }

    Fake state;
};

// Piece boundaries fall inside headers, blocks and the stream's tail, so decoder state must carry
// over between source calls.
TEST_F(Bridge, PiecesOfAnySizeGiveExactlyTheDecompressedBytes) {
    const std::string plain = sample(300000);
    const std::string packed = compress(plain, 1);  // several blocks
    const std::vector<std::vector<int32_t>> piece_patterns = {{2048}, {1}, {7, 2048, 13}, {1000, 1, 2047}};
    for (const auto &pattern : piece_patterns) {
        state = Fake{};
        state.input = packed;
        state.pieces = pattern;
        EXPECT_EQ(run(), 0);
        // Compared through EXPECT_TRUE so that a mismatch does not print 300,000 bytes of binary
        // data.
        EXPECT_TRUE(state.output == plain) << "pattern starting " << pattern[0];
        EXPECT_EQ(state.source_calls_after_end, 0) << "the stream end needs no further input";
    }
}

// Even incompressible, 386 bytes pack into at most 386 + 3 + 600 = 989 bytes, so one piece of 2048
// holds the stream. The plain bytes fit within one sink call of at most 4096.
TEST_F(Bridge, SmallOutputIsDeliveredInOneCallAfterTheStreamEnd) {
    const std::string plain = sample(386, 7);
    state.input = compress(plain);
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(state.sink_counts, std::vector<int32_t>{386});
    EXPECT_EQ(state.output, plain);
}

// A sink must accept a count of 0 and not take it for the end of the data.
TEST_F(Bridge, StepsWithoutOutputStillCallTheSinkWithZero) {
    // One byte at a time: most steps only take header bits in.
    const std::string plain = sample(5000, 3);
    state.input = compress(plain);
    state.pieces = {1};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(state.output, plain);
    EXPECT_NE(std::count(state.sink_counts.begin(), state.sink_counts.end(), 0), 0);
}

TEST_F(Bridge, ASinkThatStopsEndsTheRunAtOnce) {
    const std::string plain = sample(200000, 8);
    state.input = compress(plain);
    state.pieces = {512};
    state.stop_after_calls = 2;
    EXPECT_EQ(run(), DECODE_SINK_STOPPED);
    EXPECT_EQ(state.sink_counts.size(), 3u) << "the sink is not called again";
    const int source_calls = state.source_calls;
    EXPECT_LT(static_cast<size_t>(source_calls) * 512, state.input.size()) << "the rest is not read";
}

// No input at all counts as success with no sink call. This differs from a stream cut after its
// header, which is an error in the damage test below.
TEST_F(Bridge, SourceEndingAtOnceIsAnEmptyRecord) {
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(state.source_calls, 1);
    EXPECT_TRUE(state.sink_counts.empty());
}

// Decoding ends with the first stream, so neither the filler nor a second valid stream after it is
// delivered.
TEST_F(Bridge, BytesAfterTheStreamEndNeverReachTheSink) {
    const std::string plain = sample(10000, 5);
    state.input = compress(plain) + std::string(5000, 'X') + compress("second stream");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(state.output, plain);
}

TEST_F(Bridge, OutputThatFillsTheLastWindowExactlyStillEndsTheStream) {
    // The stream end comes in a step whose output window is full.
    const std::string plain(8192, 'z');
    state.input = compress(plain);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(state.output, plain);
}

struct DamageCase {
    const char *name;
    std::string (*damage)(const std::string &packed);
    decode_status status;
    const char *message;  // the installer's line
    const char *finding;  // the inspection's words, up to the count of bytes of output
};

TEST_F(Bridge, DamagedStreamsStopWithAnOutcomeThatNamesTheDamage) {
    const std::string plain = sample(200000, 11);
    const char *corrupt = "kvinstall: compressed data is corrupt\n";
    const char *cut = "kvinstall: compressed data ends before the end of its stream\n";
    const DamageCase cases[] = {
        {"flipped byte in a block",
         [](const std::string &p) {
             std::string d = p;
             d[d.size() / 2] ^= 0x55;
             return d;
         },
         DECODE_DAMAGED, corrupt, "the bzip2 stream is damaged (a block fails its check) after "},
        {"not a bzip2 stream", [](const std::string &p) { return "PK" + p.substr(2); }, DECODE_DAMAGED, corrupt,
         "the body is not a bzip2 stream"},
        {"cut in the middle", [](const std::string &p) { return p.substr(0, p.size() / 2); }, DECODE_CUT_SHORT, cut,
         "the bzip2 stream is cut short after "},
        // Every block is whole: the decoder still hands out all of it.
        {"end-of-stream mark missing", [](const std::string &p) { return p.substr(0, p.size() - 6); },
         DECODE_CUT_SHORT, cut, "the bzip2 stream is cut short after "},
        {"only the stream header", [](const std::string &p) { return p.substr(0, 4); }, DECODE_CUT_SHORT, cut,
         "the bzip2 stream is cut short after 0 bytes of output"},
    };
    for (const auto &c : cases) {
        state = Fake{};
        state.input = c.damage(compress(plain, 1));
        testing::internal::CaptureStderr();
        const decode_outcome outcome = bzunzip_outcome(&state, fake_read, fake_write);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(decode_outcome_text(outcome), c.message) << c.name;
        EXPECT_EQ(decode_outcome_finding(outcome, state.input.size()).rfind(c.finding, 0), 0u)
            << c.name << ": " << decode_outcome_finding(outcome, state.input.size());
        EXPECT_EQ(outcome.produced, state.output.size()) << c.name;
        EXPECT_LE(state.source_calls_after_end, 1) << c.name << ": asked again after the end of input";
        EXPECT_LE(state.output.size(), plain.size()) << c.name;
        // A cut stream delivers a true prefix; a damaged block may already have
        // reached the sink before its checksum failed.
        if (c.status == DECODE_CUT_SHORT) {
            EXPECT_TRUE(state.output == plain.substr(0, state.output.size())) << c.name << ": delivered bytes differ";
        }
    }
}

// Whole streams have nothing to tell the installer; the inspection still
// counts the body's bytes that the stream leaves unread after its end.
TEST_F(Bridge, AWholeStreamTellsOnlyTheBytesThatTrailIt) {
    const std::string packed = compress(sample(10000, 5));
    state.input = packed + std::string(700, 'X');
    const decode_outcome outcome = bzunzip_outcome(&state, fake_read, fake_write);
    EXPECT_EQ(outcome.status, DECODE_WHOLE);
    EXPECT_EQ(decode_outcome_text(outcome), "");
    EXPECT_EQ(outcome.bzip2.stream_bytes, packed.size());
    EXPECT_EQ(decode_outcome_finding(outcome, state.input.size()), "700 bytes follow the end of the bzip2 stream");
    EXPECT_EQ(decode_outcome_finding(outcome, packed.size()), "");
}

// The one failure the installer treats as fatal, told in the bridge's own
// words with libbzip2's code; and a body the file holds no byte of, told as
// any stream cut short.
TEST(DecodeOutcome, StartFailuresAndMissingBodiesHaveTheirLines) {
    decode_outcome start = decode_outcome_of(DECODE_NO_MEMORY, kv::format::CODEC_BZIP2);
    start.bzip2.code = -3;
    EXPECT_EQ(decode_outcome_text(start), "bzDecompressInit: failed, ret=-3\n");
    EXPECT_EQ(decode_outcome_text(decode_outcome_of(DECODE_CUT_SHORT, kv::format::CODEC_BZIP2)),
              "kvinstall: compressed data ends before the end of its stream\n");
    EXPECT_EQ(decode_outcome_text(decode_outcome_of(DECODE_CUT_SHORT, kv::format::CODEC_ZSTD)),
              "kvinstall: the Zstandard data is cut short in frame 1 after 0 bytes of output\n");
    EXPECT_EQ(decode_outcome_text(decode_outcome_of(DECODE_SINK_STOPPED, kv::format::CODEC_BZIP2)), "");
    EXPECT_EQ(decode_outcome_text(decode_outcome_of(DECODE_SINK_STOPPED, kv::format::CODEC_ZSTD)), "");
}

}  // namespace
