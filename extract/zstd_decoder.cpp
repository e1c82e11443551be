#include "extract/zstd_decoder.hpp"

// The frame-header reader is among libzstd's "static linking only" functions;
// the installer program links libzstd statically, and the dynamic builds use
// the library they were compiled against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstring>
#include <memory>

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

// Looks at the header of the frame that begins at the reader's position.
zstd_problem check_frame_header(body_reader &reader, bool first, zstd_outcome *outcome) {
    reader.top_up(ZSTD_FRAMEHEADERSIZE_MAX);
    ZSTD_frameHeader header;
    size_t status = ZSTD_getFrameHeader(&header, reader.buffer.get() + reader.pos, reader.available());
    if (ZSTD_isError(status) || (status == 0 && header.frameType != ZSTD_frame)) {
        if (first) return zstd_problem::not_zstd;
        outcome->trailing = reader.drain();
        return zstd_problem::trailing_data;
    }
    // A header that would go on past the end of the body.
    if (status > 0) return zstd_problem::cut_short;
    if (!header.checksumFlag) return zstd_problem::no_checksum;
    if (header.windowSize > (uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT)) {
        outcome->window_size = header.windowSize;
        return zstd_problem::window_too_large;
    }
    return zstd_problem::none;
}

zstd_problem problem_of(size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_checksum_wrong) return zstd_problem::checksum_mismatch;
    if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return zstd_problem::no_memory;
    return zstd_problem::corrupt;
}

int32_t result_of(zstd_outcome *outcome, zstd_problem problem) {
    outcome->problem = problem;
    switch (problem) {
    case zstd_problem::none: return 0;
    case zstd_problem::no_memory: return BZUNZIP_START_FAILED;
    case zstd_problem::stopped: return BZUNZIP_STOPPED;
    default: return ZSTD_BODY_DAMAGED;
    }
}

}  // namespace

int32_t zstd_decode_body(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                         decoded_verified_fn verified, zstd_outcome *outcome) {
    *outcome = zstd_outcome{};
    bzunzip_context context = {user_data, read_fn, write_fn};
    body_reader reader{&context, read_fn, std::unique_ptr<char[]>(new (std::nothrow) char[INPUT_WINDOW])};
    std::unique_ptr<char[]> output(new (std::nothrow) char[OUTPUT_WINDOW]);
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> decoder(ZSTD_createDCtx());
    if (!reader.buffer || !output || !decoder) return result_of(outcome, zstd_problem::no_memory);
    // The header check below refuses larger windows with a clearer report;
    // the decoder's own limit is the second line.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_LIMIT);

    for (;;) {
        reader.top_up(1);
        if (reader.available() == 0) break;  // after the last frame, or an empty body
        zstd_problem header = check_frame_header(reader, outcome->frames == 0, outcome);
        if (header != zstd_problem::none) return result_of(outcome, header);
        // One frame, until the decoder says it is complete: checksum passed,
        // everything flushed.
        for (;;) {
            if (reader.available() == 0) reader.top_up(1);
            ZSTD_inBuffer in = {reader.buffer.get() + reader.pos, reader.available(), 0};
            ZSTD_outBuffer out = {output.get(), OUTPUT_WINDOW, 0};
            size_t status = ZSTD_decompressStream(decoder.get(), &out, &in);
            reader.pos += in.pos;
            if (ZSTD_isError(status)) return result_of(outcome, problem_of(status));
            if (out.pos > 0) {
                if (write_fn(&context, output.get(), static_cast<int32_t>(out.pos)) == BZUNZIP_STOP)
                    return result_of(outcome, zstd_problem::stopped);
                outcome->produced += out.pos;
            }
            if (status == 0) break;
            // The decoder wants more input than the body has: the frame is cut.
            if (out.pos == 0 && in.pos == 0 && reader.available() == 0 && reader.ended)
                return result_of(outcome, zstd_problem::cut_short);
        }
        ++outcome->frames;
        if (verified) verified(user_data);
    }
    return result_of(outcome, zstd_problem::none);
}

std::string zstd_problem_text(const zstd_outcome &outcome) {
    char text[200];
    const unsigned long long frame = outcome.frames + 1;
    const unsigned long long produced = outcome.produced;
    switch (outcome.problem) {
    case zstd_problem::none: return "";
    case zstd_problem::not_zstd: return "the body is not Zstandard data";
    case zstd_problem::trailing_data:
        std::snprintf(text, sizeof text, "%llu bytes after the last Zstandard frame are not a frame",
                      static_cast<unsigned long long>(outcome.trailing));
        break;
    case zstd_problem::no_checksum:
        std::snprintf(text, sizeof text, "Zstandard frame %llu has no content checksum", frame);
        break;
    case zstd_problem::window_too_large:
        std::snprintf(text, sizeof text, "Zstandard frame %llu needs a window of %llu bytes; at most %llu are allowed",
                      frame, static_cast<unsigned long long>(outcome.window_size),
                      static_cast<unsigned long long>(uint64_t{1} << ZSTD_WINDOW_LOG_LIMIT));
        break;
    case zstd_problem::corrupt:
        std::snprintf(text, sizeof text, "Zstandard frame %llu is corrupt (after %llu bytes of output)", frame,
                      produced);
        break;
    case zstd_problem::checksum_mismatch:
        std::snprintf(text, sizeof text, "Zstandard frame %llu fails its content checksum (after %llu bytes of output)",
                      frame, produced);
        break;
    case zstd_problem::cut_short:
        std::snprintf(text, sizeof text, "the Zstandard data is cut short in frame %llu after %llu bytes of output",
                      frame, produced);
        break;
    case zstd_problem::no_memory: return "the Zstandard decoder cannot start (out of memory)";
    case zstd_problem::stopped: return "the output was closed";
    }
    return text;
}

int32_t zstd_decode(const decode_request &request) {
    zstd_outcome outcome;
    int32_t status = zstd_decode_body(request.user_data, request.read_fn, request.write_fn, request.verified, &outcome);
    if (request.findings) {
        if (request.findings->zstd) *request.findings->zstd = outcome;
        return status;
    }
    if (outcome.problem != zstd_problem::none && outcome.problem != zstd_problem::stopped)
        decoder_report(("kvinstall: " + zstd_problem_text(outcome) + "\n").c_str());
    return status;
}

}  // namespace kv::extract
