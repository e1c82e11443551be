#include "extract/decoder.hpp"

#include <bzlib.h>

#include <cstdio>
#include <string>

#include "extract/decode_pipeline.hpp"
#include "extract/parallel_bunzip.hpp"
#include "extract/zstd_decoder.hpp"

namespace kv::extract {

namespace {

int32_t zstd_decode_pipelined(const decode_request &request) { return decode_pipelined(request, zstd_decode); }
int32_t bzip2_decode_pipelined(const decode_request &request) {
    return decode_pipelined(request, bzip2_decode_sequential);
}

constexpr record_decoder BZIP2_SEQUENTIAL = {"bzip2", bzip2_decode_sequential};
constexpr record_decoder BZIP2_PARALLEL = {"bzip2-parallel", bzip2_decode_parallel};
constexpr record_decoder BZIP2_BLOCKS = {"bzip2-blocks", bzip2_decode_parallel};  // on the calling thread
constexpr record_decoder BZIP2_PIPELINED = {"bzip2-pipelined", bzip2_decode_pipelined};
constexpr record_decoder ZSTD = {"zstd", zstd_decode};
constexpr record_decoder ZSTD_PIPELINED = {"zstd-pipelined", zstd_decode_pipelined};

// Per thread: a decoding worker redirects its own reports and nobody else's.
struct report_redirect {
    decoder_report_fn report;
    void *context;
};
thread_local report_redirect redirect = {nullptr, nullptr};

}  // namespace

const record_decoder &choose_decoder(format::body_codec codec, int threads, uint64_t body_length) {
    // One thread: the calling thread decodes and writes by turns, no worker
    // at all; a bzip2 body long enough for workers is still decoded block by
    // block, so that its files take their names at the same points.
    if (threads <= 1) {
        if (codec == format::CODEC_ZSTD) return ZSTD;
        return body_length >= PARALLEL_MIN_BODY_LENGTH ? BZIP2_BLOCKS : BZIP2_SEQUENTIAL;
    }
    if (codec == format::CODEC_ZSTD) return ZSTD_PIPELINED;
    // The block-parallel decoder overlaps its own workers with the writing.
    return body_length >= PARALLEL_MIN_BODY_LENGTH ? BZIP2_PARALLEL : BZIP2_PIPELINED;
}

void decoder_report(const char *text) {
    if (redirect.report) redirect.report(redirect.context, text);
    else std::fputs(text, stderr);
}

int32_t report_missing_body(format::body_codec codec) {
    if (codec == format::CODEC_ZSTD) {
        zstd_outcome outcome{};
        outcome.problem = zstd_problem::cut_short;
        decoder_report(("kvinstall: " + zstd_problem_text(outcome) + "\n").c_str());
        return ZSTD_BODY_DAMAGED;
    }
    decoder_report(BZIP2_CUT_SHORT_REPORT);
    return BZ_UNEXPECTED_EOF;
}

void redirect_decoder_reports(decoder_report_fn report, void *report_context) {
    redirect = {report, report_context};
}

}  // namespace kv::extract
