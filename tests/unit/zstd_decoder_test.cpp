// The Zstandard decoder of record bodies: frames from libzstd's own
// compressor, sound and damaged, through the same callbacks the record runner
// uses.
#include "extract/zstd_decoder.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kv::extract;

// Tests fill this by position, so {3, 24, true} means level 3, a window of 2^24 = 16777216 bytes
// and a checksum. Reordering the fields would silently change what those frames contain.
struct frame_options {
    int level = 3;
    int window_log = 20;
    bool checksum = true;
};

// One frame of plain, compressed by libzstd's streaming compressor (no
// content size: the header carries a window descriptor).
std::string frame(const std::string &plain, frame_options options = {}) {
    // Parameters set on the context stay in force for the whole frame, so they have to be set
    // before the first ZSTD_compressStream2 call.
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
    std::string out;
    std::vector<char> buffer(1 << 16);
    ZSTD_inBuffer in = {plain.data(), plain.size(), 0};
    // All input before the end: ended in one call, the frame would carry its
    // size and a window no larger than that.
    while (in.pos < in.size) {
        // A fresh chunk starts at pos 0 on each pass, so chunk.pos is exactly what this call wrote
        // into the reused buffer. The loop ends once the input is consumed, although the
        // compressor may still hold output back.
        ZSTD_outBuffer chunk = {buffer.data(), buffer.size(), 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &chunk, &in, ZSTD_e_continue)));
        out.append(buffer.data(), chunk.pos);
    }
    // ZSTD_e_end returns how much is left to flush, and 0 means the frame is complete. Empty input
    // skips the loop above and still gets its frame here.
    for (;;) {
        ZSTD_outBuffer chunk = {buffer.data(), buffer.size(), 0};
        size_t left = ZSTD_compressStream2(context, &chunk, &in, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
        out.append(buffer.data(), chunk.pos);
        // An error code is a nonzero size_t, so without the second test a failed call would be
        // repeated forever.
        if (left == 0 || ZSTD_isError(left)) break;
    }
    ZSTD_freeCCtx(context);
    return out;
}

// Mixes runs of one letter, which compress well, with random bytes, which hardly do. The same seed
// and size give the same text again, so a test can rebuild a frame just to measure it.
std::string sample(size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        if (random() % 2) text.append(random() % 300, static_cast<char>('a' + random() % 26));
        else
            for (int i = random() % 300; i > 0; --i) text.push_back(static_cast<char>(random()));
    }
    // The last run or noise stretch can overshoot by up to 298 bytes; the cut makes the size
    // exact.
    text.resize(size);
    return text;
}

// The source hands out the body in pieces of `piece` bytes; the sink keeps
// what it gets and where the verified marks fell.
struct run_state {
    std::string input;
    size_t at = 0;
    size_t piece = 1000;
    std::string output;
    std::vector<size_t> verified_at;
};

// Returns 0 once the input is used up, which is how the decoder learns that the body has ended.
// With 2500 bytes, a piece of 1000 and enough capacity, the calls give 1000, 1000, 500 and then 0.
int32_t source(bzunzip_context *context, char *buffer, int32_t capacity) {
    auto &s = *static_cast<run_state *>(context->user_data);
    size_t take = std::min({s.piece, static_cast<size_t>(capacity), s.input.size() - s.at});
    std::copy_n(s.input.data() + s.at, take, buffer);
    s.at += take;
    return static_cast<int32_t>(take);
}
int32_t sink(bzunzip_context *context, const char *bytes, int32_t count) {
    static_cast<run_state *>(context->user_data)->output.append(bytes, static_cast<size_t>(count));
    return 0;
}
// The mark is the output size at the time of the call, so it is right only if the sink has already
// received all of the frame's bytes.
void verified(void *user_data) {
    auto &s = *static_cast<run_state *>(user_data);
    s.verified_at.push_back(s.output.size());
}

struct decoded {
    decode_outcome outcome;
    run_state state;
};

decoded decode(const std::string &body, size_t piece = 1000) {
    decoded d{};
    d.state.input = body;
    d.state.piece = piece;
    d.outcome = zstd_decode_body(&d.state, source, sink, verified);
    return d;
}

TEST(ZstdDecoder, FramesDecodeInOrderAndEachEndIsAVerifiedMark) {
    const std::string a = sample(300000, 1), b = sample(5000, 2), c = sample(1, 3);
    // A piece of 1 splits every frame header and checksum across calls; 1 << 20 offers the whole
    // body at once, as far as the capacity allows.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
        decoded d = decode(frame(a) + frame(b) + frame(c), piece);
        EXPECT_EQ(d.outcome.status, DECODE_WHOLE) << piece;
        EXPECT_EQ(d.outcome.zstd.frames, 3u);
        EXPECT_EQ(decode_outcome_text(d.outcome), "");
        EXPECT_TRUE(d.state.output == a + b + c) << piece;
        // The marks add up over the frames: 300000, 305000 and 305001.
        EXPECT_EQ(d.state.verified_at, (std::vector<size_t>{a.size(), a.size() + b.size(), a.size() + b.size() + 1}));
    }
    decoded empty = decode("");
    EXPECT_EQ(empty.outcome.status, DECODE_WHOLE) << "an empty body is an empty record";
    EXPECT_TRUE(empty.state.verified_at.empty());
}

TEST(ZstdDecoder, DamageIsNamedAndNothingAfterItIsVerified) {
    const std::string a = sample(200000, 4), b = sample(200000, 5);
    const std::string good = frame(a) + frame(b);
    const size_t first = frame(a).size();
    std::string flipped_checksum = good;
    flipped_checksum[first - 1] ^= 1;  // the last byte of frame 1 is its checksum
    std::string corrupt = good;
    // The flip lands midway through frame 2, where it may break the block structure or merely
    // change decoded bytes, which then fail the checksum.
    corrupt[first + (good.size() - first) / 2] ^= 0x55;
    // A skippable frame: its magic, a length of 4, four bytes.
    const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
    // verified_frames counts the whole frames before the damage. Cutting 10 bytes takes the second
    // frame's 4-byte checksum and some data before it; 3 bytes of a further frame are less than
    // its 4-byte magic number.
    const struct {
        const char *name;
        std::string body;
        decode_status status;
        zstd_problem problem;
        size_t verified_frames;
        zstd_problem also = zstd_problem::none;  // where a flipped byte may show either way
    } cases[] = {
        {"checksum", flipped_checksum, DECODE_DAMAGED, zstd_problem::checksum_mismatch, 0},
        {"corrupt second frame", corrupt, DECODE_DAMAGED, zstd_problem::corrupt, 1, zstd_problem::checksum_mismatch},
        {"cut inside a frame", good.substr(0, good.size() - 10), DECODE_CUT_SHORT, zstd_problem::none, 1},
        {"cut inside a header", good + frame(b).substr(0, 3), DECODE_CUT_SHORT, zstd_problem::none, 2},
        {"junk after the last frame", good + "junk", DECODE_DAMAGED, zstd_problem::trailing_data, 2},
        {"skippable frame after the last", good + skippable, DECODE_DAMAGED, zstd_problem::trailing_data, 2},
        {"not zstd at all", "BZh91AY&SY", DECODE_DAMAGED, zstd_problem::not_zstd, 0},
        {"frame without a checksum", frame(a) + frame(b, {3, 20, false}), DECODE_REFUSED, zstd_problem::no_checksum,
         1},
        {"window over the limit", frame(b, {3, 24, true}), DECODE_REFUSED, zstd_problem::window_too_large, 0},
    };
    for (const auto &c : cases) {
        decoded d = decode(c.body);
        const std::string finding = decode_outcome_finding(d.outcome, c.body.size());
        EXPECT_EQ(d.outcome.status, c.status) << c.name;
        EXPECT_TRUE(d.outcome.zstd.problem == c.problem ||
                    (c.also != zstd_problem::none && d.outcome.zstd.problem == c.also))
            << c.name << ": " << finding;
        EXPECT_EQ(d.state.verified_at.size(), c.verified_frames) << c.name;
        // Output of a frame that later fails still reaches the sink and is counted, so produced
        // can exceed the last verified mark.
        EXPECT_EQ(d.outcome.produced, d.state.output.size()) << c.name;
        // The installer's line is the inspection's finding with the program's name.
        EXPECT_FALSE(finding.empty()) << c.name;
        EXPECT_EQ(decode_outcome_text(d.outcome), "kvinstall: " + finding + "\n") << c.name;
    }
    // A window exactly at the limit is taken.
    decoded at_limit = decode(frame(sample(9 << 20, 6), {1, static_cast<int>(ZSTD_WINDOW_LOG_LIMIT), true}), 1 << 16);
    // The sample has 9437184 bytes, more than the 8388608 allowed for a window, so the content is
    // larger than the window.
    EXPECT_EQ(at_limit.outcome.status, DECODE_WHOLE);
    // b has only 200000 bytes, but a streamed frame declares its window instead of its size, so
    // the refusal rests on the declared 2^24 bytes.
    decoded over = decode(frame(b, {3, 24, true}));
    EXPECT_EQ(decode_outcome_text(over.outcome),
              "kvinstall: Zstandard frame 1 needs a window of 16777216 bytes; at most 8388608 are allowed\n");
    // The cut leaves frame 1 whole and 20 bytes of frame 2, too few to yield output, so the
    // message reports just the 200000 bytes of a.
    decoded cut = decode(good.substr(0, first + 20));
    EXPECT_EQ(decode_outcome_text(cut.outcome), "kvinstall: the Zstandard data is cut short in frame 2 after " +
                                                    std::to_string(a.size()) + " bytes of output\n");
}

// The sink stops at its first call, before the single frame can end, so no verified mark may
// follow.
TEST(ZstdDecoder, ASinkThatStopsEndsTheRun) {
    run_state state;
    state.input = frame(sample(500000, 7));
    auto stopping_sink = [](bzunzip_context *, const char *, int32_t) -> int32_t { return BZUNZIP_STOP; };
    const decode_outcome outcome = zstd_decode_body(&state, source, stopping_sink, verified);
    EXPECT_EQ(outcome.status, DECODE_SINK_STOPPED);
    EXPECT_EQ(decode_outcome_text(outcome), "") << "whoever stopped the sink has said why";
    EXPECT_TRUE(state.verified_at.empty());
}

}  // namespace
