#include "extract/decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "extract/decode_pipeline.hpp"
#include "extract/parallel_bunzip.hpp"
#include "lib/system/cpu_count.hpp"

namespace kv::extract {

namespace {

constexpr int MAX_DEFAULT_THREADS = 8;
constexpr int MAX_THREADS = 64;

decode_outcome zstd_decode_pipelined(const decode_request &request) { return decode_pipelined(request, zstd_decode); }
decode_outcome bzip2_decode_pipelined(const decode_request &request) {
    return decode_pipelined(request, bzip2_decode_sequential);
}

constexpr record_decoder BZIP2_SEQUENTIAL = {"bzip2", bzip2_decode_sequential};
constexpr record_decoder BZIP2_PARALLEL = {"bzip2-parallel", bzip2_decode_parallel};
constexpr record_decoder BZIP2_BLOCKS = {"bzip2-blocks", bzip2_decode_parallel};  // on the calling thread
constexpr record_decoder BZIP2_PIPELINED = {"bzip2-pipelined", bzip2_decode_pipelined};
constexpr record_decoder ZSTD = {"zstd", zstd_decode};
constexpr record_decoder ZSTD_PIPELINED = {"zstd-pipelined", zstd_decode_pipelined};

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

int decoder_threads() {
    if (const char *text = std::getenv("KVINSTALL_THREADS")) {
        char *end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && value >= 1 && value <= MAX_THREADS)
            return static_cast<int>(value);
    }
    return std::min(kv::usable_cpu_count(), MAX_DEFAULT_THREADS);
}

decode_outcome decode_outcome_of(decode_status status, format::body_codec codec) {
    decode_outcome outcome{};
    outcome.status = status;
    outcome.codec = codec;
    return outcome;
}

// A failed worker is no codec's doing: its reason is told the same way for all.
std::string decode_outcome_text(const decode_outcome &outcome) {
    if (outcome.failure[0]) return std::string("kvinstall: decoding failed: ") + outcome.failure + "\n";
    return outcome.codec == format::CODEC_ZSTD ? zstd_outcome_text(outcome) : bzip2_outcome_text(outcome);
}

std::string decode_outcome_finding(const decode_outcome &outcome, uint64_t body_present) {
    if (outcome.failure[0]) return std::string("decoding failed: ") + outcome.failure;
    return outcome.codec == format::CODEC_ZSTD ? zstd_outcome_finding(outcome)
                                               : bzip2_outcome_finding(outcome, body_present);
}

}  // namespace kv::extract
