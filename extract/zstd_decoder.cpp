#include "extract/zstd_decoder.hpp"

// The frame-header reader is among libzstd's "static linking only" functions;
// the installer program links libzstd statically, and the dynamic builds use
// the library they were compiled against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>
#include <string>

namespace kv::extract {

namespace {

// Large enough that libzstd takes whole blocks at a time (it suggests 128 KiB
// for each), small enough to stay out of the way of the window.
constexpr size_t INPUT_WINDOW = 128 * 1024;
constexpr size_t OUTPUT_WINDOW = 128 * 1024;

struct dctx_deleter {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

struct body_reader {
    bzunzip_context *context;
    bzunzip_read_fn read_fn;
    std::unique_ptr<char[]> buffer;
    size_t pos = 0;
    size_t fill = 0;
    bool ended = false;
    bool seen = false;  // any byte of the body at all

    size_t available() const { return fill - pos; }
    // Reads until at least `wanted` bytes wait (or the body ends), keeping
    // the unread ones.
    void top_up(size_t wanted) {
        if (available() >= wanted || ended) return;
        std::memmove(buffer.get(), buffer.get() + pos, available());
        fill -= pos;
        pos = 0;
        while (fill < wanted && !ended) {
            int32_t got = read_fn(context, buffer.get() + fill, static_cast<int32_t>(INPUT_WINDOW - fill));
            if (got <= 0) {
                ended = true;
            } else {
                fill += static_cast<size_t>(got);
                seen = true;
            }
        }
    }
    // Whatever waits and the rest of the body, counted (for trailing data).
    uint64_t drain() {
        uint64_t count = available();
        pos = fill;
        while (!ended) {
            int32_t got = read_fn(context, buffer.get(), static_cast<int32_t>(INPUT_WINDOW));
            if (got <= 0) ended = true;
            else count += static_cast<uint64_t>(got);
        }
        return count;
    }
};

// The outcome ends with this status, and for damage or a refusal, this problem.
decode_outcome &end_with(decode_outcome &outcome, decode_status status, zstd_problem problem = zstd_problem::none) {
    outcome.status = status;
    outcome.zstd.problem = problem;
    return outcome;
}

// Looks at the header of the frame that begins at the reader's position;
// DECODE_WHOLE when it may be decoded.
decode_status check_frame_header(body_reader &reader, bool first, decode_outcome &outcome) {
    reader.top_up(ZSTD_FRAMEHEADERSIZE_MAX);
    ZSTD_frameHeader header;
    size_t status = ZSTD_getFrameHeader(&header, reader.buffer.get() + reader.pos, reader.available());
    if (ZSTD_isError(status) || (status == 0 && header.frameType != ZSTD_frame)) {
        if (first) return end_with(outcome, DECODE_DAMAGED, zstd_problem::not_zstd).status;
        outcome.zstd.trailing = reader.drain();
        return end_with(outcome, DECODE_DAMAGED, zstd_problem::trailing_data).status;
    }
    // A header that would go on past the end of the body.
    if (status > 0) return end_with(outcome, DECODE_CUT_SHORT).status;
    if (!header.checksumFlag) return end_with(outcome, DECODE_REFUSED, zstd_problem::no_checksum).status;
    if (header.windowSize > (uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT)) {
        outcome.zstd.window_size = header.windowSize;
        return end_with(outcome, DECODE_REFUSED, zstd_problem::window_too_large).status;
    }
    return DECODE_WHOLE;
}

// libzstd's error for the frame being decoded.
decode_outcome &end_with_error(decode_outcome &outcome, size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_checksum_wrong)
        return end_with(outcome, DECODE_DAMAGED, zstd_problem::checksum_mismatch);
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return end_with(outcome, DECODE_NO_MEMORY);
    return end_with(outcome, DECODE_DAMAGED, zstd_problem::corrupt);
}

}  // namespace

decode_outcome zstd_decode_body(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                                decoded_verified_fn verified) {
    decode_outcome outcome = decode_outcome_of(DECODE_WHOLE, format::CODEC_ZSTD);
    bzunzip_context context = {user_data, read_fn, write_fn};
    body_reader reader{&context, read_fn, std::unique_ptr<char[]>(new (std::nothrow) char[INPUT_WINDOW])};
    std::unique_ptr<char[]> output(new (std::nothrow) char[OUTPUT_WINDOW]);
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> decoder(ZSTD_createDCtx());
    if (!reader.buffer || !output || !decoder) return end_with(outcome, DECODE_NO_MEMORY);
    // The header check below refuses larger windows with a clearer report;
    // the decoder's own limit is the second line.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_LIMIT);

    for (;;) {
        reader.top_up(1);
        if (reader.available() == 0) break;  // after the last frame, or an empty body
        if (check_frame_header(reader, outcome.zstd.frames == 0, outcome) != DECODE_WHOLE) return outcome;
        // One frame, until the decoder says it is complete: checksum passed,
        // everything flushed.
        for (;;) {
            if (reader.available() == 0) reader.top_up(1);
            ZSTD_inBuffer in = {reader.buffer.get() + reader.pos, reader.available(), 0};
            ZSTD_outBuffer out = {output.get(), OUTPUT_WINDOW, 0};
            size_t status = ZSTD_decompressStream(decoder.get(), &out, &in);
            reader.pos += in.pos;
            if (ZSTD_isError(status)) return end_with_error(outcome, status);
            if (out.pos > 0) {
                if (write_fn(&context, output.get(), static_cast<int32_t>(out.pos)) == BZUNZIP_STOP)
                    return end_with(outcome, DECODE_SINK_STOPPED);
                outcome.produced += out.pos;
            }
            if (status == 0) break;
            // The decoder wants more input than the body has: the frame is cut.
            if (out.pos == 0 && in.pos == 0 && reader.available() == 0 && reader.ended)
                return end_with(outcome, DECODE_CUT_SHORT);
        }
        ++outcome.zstd.frames;
        if (verified) verified(user_data);
    }
    return outcome;
}

std::string zstd_outcome_finding(const decode_outcome &outcome) {
    const std::string frame = "Zstandard frame " + std::to_string(outcome.zstd.frames + 1);
    const std::string output = std::to_string(outcome.produced) + " bytes of output";
    switch (outcome.status) {
    case DECODE_WHOLE: return "";
    case DECODE_SINK_STOPPED: return "the output was closed";
    case DECODE_NO_MEMORY: return "the Zstandard decoder cannot start (out of memory)";
    case DECODE_CUT_SHORT:
        return "the Zstandard data is cut short in frame " + std::to_string(outcome.zstd.frames + 1) + " after " +
               output;
    case DECODE_DAMAGED:
    case DECODE_REFUSED:
    case DECODE_FAILED: break;
    }
    switch (outcome.zstd.problem) {
    case zstd_problem::none: break;
    case zstd_problem::not_zstd: return "the body is not Zstandard data";
    case zstd_problem::trailing_data:
        return std::to_string(outcome.zstd.trailing) + " bytes after the last Zstandard frame are not a frame";
    case zstd_problem::no_checksum: return frame + " has no content checksum";
    case zstd_problem::window_too_large:
        return frame + " needs a window of " + std::to_string(outcome.zstd.window_size) + " bytes; at most " +
               std::to_string(uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT) + " are allowed";
    case zstd_problem::corrupt: return frame + " is corrupt (after " + output + ")";
    case zstd_problem::checksum_mismatch: return frame + " fails its content checksum (after " + output + ")";
    }
    return "";
}

// The installer's line is the finding with the program's name; a stopped
// sink has been told of by whoever stopped it.
std::string zstd_outcome_text(const decode_outcome &outcome) {
    if (outcome.status == DECODE_SINK_STOPPED) return "";
    const std::string finding = zstd_outcome_finding(outcome);
    return finding.empty() ? finding : "kvinstall: " + finding + "\n";
}

decode_outcome zstd_decode(const decode_request &request) {
    return zstd_decode_body(request.user_data, request.read_fn, request.write_fn, request.verified);
}

}  // namespace kv::extract
