// Fuzz target: the Zstandard decoder of record bodies, as the record runner
// gets it from choose_decoder, fed an arbitrary body.
//
// Input: four bytes that give the sizes of the pieces in which the source
// hands out the body (cycled; 0 means "as much as asked for"), then the body.
//
// Checked: the decoder returns; the source is never asked again after it has
// reported the end of its input; and the outcome agrees with a reading of the
// whole body at once by the rules of record bodies (every frame a Zstandard
// frame with its content checksum and a window of at most
// ZSTD_WINDOW_LOG_LIMIT, nothing after the last frame): a body that keeps
// them decodes with 0 to exactly its bytes, any other gives a non-zero
// result. The verified marks fall exactly at the ends of the frames that
// passed before any damage, so no byte is vouched for that a later check
// could condemn. An empty body is an empty record: 0, no output, no mark.
//
// A few kilobytes of Zstandard can stand for hundreds of megabytes of
// output: the sink stops the run past 4 MiB, and such bodies are only
// checked for the marks made before the stop.
#define ZSTD_STATIC_LINKING_ONLY  // the frame-header reader
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "extract/decoder.hpp"
#include "extract/zstd_decoder.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/output_digest.hpp"
#include "fuzz/piecewise_source.hpp"

namespace {

using namespace kv::extract;

constexpr uint64_t kOutputLimit = 4u << 20;

using Digest = OutputDigest<kOutputLimit>;

struct Run {
    PiecewiseSource input;  // the body
    bool stopped = false;
    Digest delivered;
    std::vector<uint64_t> marks;  // bytes delivered at each verified call
};

int32_t source(bzunzip_context *context, char *buffer, int32_t capacity) {
    return static_cast<Run *>(context->user_data)->input.read(buffer, capacity);
}

int32_t sink(bzunzip_context *context, const char *bytes, int32_t count) {
    auto *run = static_cast<Run *>(context->user_data);
    FUZZ_CHECK(count >= 0);
    FUZZ_CHECK(!run->stopped);
    run->delivered.add(bytes, static_cast<size_t>(count));
    if (run->delivered.total > kOutputLimit) {
        run->stopped = true;
        return BZUNZIP_STOP;
    }
    return 0;
}

void verified(void *user_data) {
    auto *run = static_cast<Run *>(user_data);
    FUZZ_CHECK(!run->stopped);
    run->marks.push_back(run->delivered.total);
}

enum class Reference { complete, broken, too_long };

struct ReferenceReading {
    Reference outcome = Reference::broken;
    Digest digest;
    std::vector<uint64_t> frame_ends;  // output at the end of each frame that passed
};

// One frame at `frame` of `size` bytes, decoded whole; false when libzstd
// refuses it.
bool decode_frame(ZSTD_DCtx *context, const char *frame, size_t size, ReferenceReading &reading) {
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_inBuffer in = {frame, size, 0};
    std::vector<char> window(1 << 16);
    for (;;) {
        ZSTD_outBuffer out = {window.data(), window.size(), 0};
        const size_t left = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(left)) return false;
        reading.digest.add(window.data(), out.pos);
        if (left == 0) return in.pos == in.size;
        if (reading.digest.total > kOutputLimit) return true;
        if (out.pos == 0 && in.pos == in.size) return false;
    }
}

ReferenceReading read_whole(const char *body, size_t size) {
    ReferenceReading reading;
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    FUZZ_CHECK(context != nullptr);
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_LIMIT);
    for (size_t at = 0; at < size;) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, body + at, size - at) != 0) return reading;
        if (header.frameType != ZSTD_frame || !header.checksumFlag ||
            header.windowSize > (uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT))
            return reading;
        const size_t frame_size = ZSTD_findFrameCompressedSize(body + at, size - at);
        if (ZSTD_isError(frame_size)) return reading;
        if (!decode_frame(context.get(), body + at, frame_size, reading)) return reading;
        if (reading.digest.total > kOutputLimit) {
            reading.outcome = Reference::too_long;
            return reading;
        }
        reading.frame_ends.push_back(reading.digest.total);
        at += frame_size;
    }
    reading.outcome = Reference::complete;
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    Run run;
    run.input.start(data, size);

    const decode_request request = {{-1, 0, run.input.size}, 1, &run, source, sink, verified};
    const decode_outcome outcome = choose_decoder(kv::format::CODEC_ZSTD, 1, run.input.size).decode(request);
    const int32_t result = outcome.status;
    FUZZ_CHECK(!run.input.asked_after_end);

    const ReferenceReading reference = read_whole(run.input.bytes, run.input.size);
    if (run.stopped || reference.outcome == Reference::too_long) {
        // Every mark made before the stop is a frame end of the reading.
        FUZZ_CHECK(run.marks.size() <= reference.frame_ends.size());
        for (size_t i = 0; i < run.marks.size(); ++i) FUZZ_CHECK(run.marks[i] == reference.frame_ends[i]);
        return 0;
    }
    FUZZ_CHECK(run.marks == reference.frame_ends);
    if (reference.outcome == Reference::complete) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(run.delivered.total == reference.digest.total);
        FUZZ_CHECK(run.delivered.hash == reference.digest.hash);
    } else {
        FUZZ_CHECK(result != 0);
    }
    return 0;
}
