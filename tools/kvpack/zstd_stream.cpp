#include "zstd_stream.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "report.hpp"

namespace kvpack {

namespace {

// A job's input, cut where the input reaches it (never where a call ends):
// with the window overlapping into each job, the cut costs next to nothing.
constexpr int JOB_SIZE = 8 << 20;
constexpr size_t OUTPUT_WINDOW = 256 * 1024;

bool failed(size_t code) { return ZSTD_isError(code) && fail("zstd compression failed: %s", ZSTD_getErrorName(code)); }

}  // namespace

struct zstd_stream {
    package_writer *writer;
    ZSTD_CCtx *context;
    uint64_t frame_fill = 0;  // input bytes of the frame in progress
    std::vector<char> output;
};

zstd_stream *zstd_begin(package_writer *writer, int level, int workers) {
    auto stream = std::make_unique<zstd_stream>();
    stream->writer = writer;
    stream->context = ZSTD_createCCtx();
    if (!stream->context) {
        fail("cannot start zstd compression (out of memory)");
        return nullptr;
    }
    stream->output.resize(OUTPUT_WINDOW);
    const struct {
        ZSTD_cParameter parameter;
        int value;
    } settings[] = {
        {ZSTD_c_compressionLevel, level},   {ZSTD_c_windowLog, ZSTD_WINDOW_LOG}, {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_nbWorkers, std::max(1, workers)}, {ZSTD_c_jobSize, JOB_SIZE},
    };
    for (const auto &setting : settings) {
        size_t code = ZSTD_CCtx_setParameter(stream->context, setting.parameter, setting.value);
        if (ZSTD_isError(code)) {
            fail("cannot set up zstd compression: %s", ZSTD_getErrorName(code));
            ZSTD_freeCCtx(stream->context);
            return nullptr;
        }
    }
    return stream.release();
}

namespace {

// Runs the compressor over the input (ZSTD_e_continue) or to the end of the
// frame (ZSTD_e_end), handing its output to the package.
bool run(zstd_stream *stream, ZSTD_inBuffer *input, ZSTD_EndDirective mode) {
    for (;;) {
        ZSTD_outBuffer out = {stream->output.data(), stream->output.size(), 0};
        size_t left = ZSTD_compressStream2(stream->context, &out, input, mode);
        if (failed(left)) return false;
        if (out.pos > 0 && !package_write(stream->writer, stream->output.data(), out.pos)) return false;
        if (mode == ZSTD_e_end ? left == 0 : input->pos == input->size) return true;
    }
}

}  // namespace

bool zstd_write(zstd_stream *stream, const void *bytes, size_t count) {
    auto *p = static_cast<const char *>(bytes);
    while (count > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, ZSTD_FRAME_INPUT - stream->frame_fill));
        ZSTD_inBuffer input = {p, piece, 0};
        stream->frame_fill += piece;
        const bool frame_full = stream->frame_fill == ZSTD_FRAME_INPUT;
        if (!run(stream, &input, frame_full ? ZSTD_e_end : ZSTD_e_continue)) return false;
        if (frame_full) stream->frame_fill = 0;
        p += piece;
        count -= piece;
    }
    return true;
}

bool zstd_finish(zstd_stream *stream) {
    // An empty body stays empty; a frame in progress is ended.
    bool ok = true;
    if (stream->frame_fill > 0) {
        ZSTD_inBuffer input = {nullptr, 0, 0};
        ok = run(stream, &input, ZSTD_e_end);
    }
    zstd_abandon(stream);
    return ok;
}

void zstd_abandon(zstd_stream *stream) {
    if (!stream) return;
    ZSTD_freeCCtx(stream->context);
    delete stream;
}

}  // namespace kvpack
