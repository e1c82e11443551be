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

// What extract/ knows of each codec of the format's table: its decoders and
// its words for their outcomes. A new codec is one decoder module and one
// row here.
struct codec_decoding {
    format::body_codec codec;
    record_decoder alone;      // on the calling thread
    record_decoder pipelined;  // on a worker while the calling thread writes
    // Bodies of at least long_body bytes (0: none are) have decoders of their
    // own, which split the work by themselves.
    uint64_t long_body;
    record_decoder long_alone;
    record_decoder long_threaded;
    std::string (*outcome_text)(const decode_outcome &outcome);
    std::string (*outcome_finding)(const decode_outcome &outcome, uint64_t body_present);
};

constexpr codec_decoding DECODING[] = {
    // A bzip2 body long enough for workers is decoded block by block on one
    // thread too, so that its files take their names at the same points; the
    // block-parallel decoder overlaps its own workers with the writing.
    {format::CODEC_BZIP2, {"bzip2", bzip2_decode_sequential}, {"bzip2-pipelined", bzip2_decode_pipelined},
     PARALLEL_MIN_BODY_LENGTH, {"bzip2-blocks", bzip2_decode_parallel}, {"bzip2-parallel", bzip2_decode_parallel},
     bzip2_outcome_text, bzip2_outcome_finding},
    {format::CODEC_ZSTD, {"zstd", zstd_decode}, {"zstd-pipelined", zstd_decode_pipelined}, 0, {}, {},
     zstd_outcome_text, [](const decode_outcome &outcome, uint64_t) { return zstd_outcome_finding(outcome); }},
};

constexpr bool decodes_every_codec() {
    for (const format::codec_info &codec : format::CODECS) {
        bool found = false;
        for (const codec_decoding &row : DECODING) found = found || row.codec == codec.codec;
        if (!found) return false;
    }
    return true;
}
static_assert(decodes_every_codec(), "every codec of the format's table needs its decoders here");

// The row of a codec; CODEC_NONE (and any number no row has) takes the
// first, as the bridge always did.
const codec_decoding &decoding_of(format::body_codec codec) {
    for (const codec_decoding &row : DECODING)
        if (row.codec == codec) return row;
    return DECODING[0];
}

}  // namespace

const record_decoder &choose_decoder(format::body_codec codec, int threads, uint64_t body_length) {
    // One thread: the calling thread decodes and writes by turns, no worker at all.
    const codec_decoding &row = decoding_of(codec);
    const bool long_body = row.long_body != 0 && body_length >= row.long_body;
    if (threads <= 1) return long_body ? row.long_alone : row.alone;
    return long_body ? row.long_threaded : row.pipelined;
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
    return decoding_of(outcome.codec).outcome_text(outcome);
}

std::string decode_outcome_finding(const decode_outcome &outcome, uint64_t body_present) {
    if (outcome.failure[0]) return std::string("decoding failed: ") + outcome.failure;
    return decoding_of(outcome.codec).outcome_finding(outcome, body_present);
}

}  // namespace kv::extract
