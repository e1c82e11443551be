// The one interface through which a compressed record body is decoded,
// whatever its codec: the record runner, the inspect walk and the tests call
// `choose_decoder` and run what it gives. One module per decoder stands
// behind it: the sequential bzip2 bridge (bridge.cpp), the block-parallel
// bzip2 decoder (parallel_bunzip.cpp) and the Zstandard decoder
// (zstd_decoder.cpp).
//
// Every decoder keeps the bridge's contract: output reaches write_fn on the
// calling thread, in order, and the run ends with a decode_outcome that says
// how it ended and why. Decoders print nothing: the caller tells the outcome
// in its own place, with decode_outcome_text (the installer's line) or
// decode_outcome_finding (the inspection's words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/bridge.hpp"
#include "format/package_format.hpp"

namespace kv::extract {

// Where a compressed body lies: read with pread, so the descriptor's position
// is never disturbed.
struct compressed_body {
    int fd;
    uint64_t offset;  // of the body's first byte in the file
    uint64_t length;  // bytes of the body
};

// Told, on the thread that calls write_fn, that every byte handed to write_fn
// so far has passed its checksum (the end of a Zstandard frame, the end of a
// bzip2 block that another block follows, the end of a bzip2 stream). A
// writer that defers making files final commits them here: until then a
// later checksum may still condemn the bytes they hold.
using decoded_verified_fn = void (*)(void *user_data);

// How a decode ended. Whatever the status, the bytes decoded before the end
// have reached write_fn.
enum decode_status : int32_t {
    DECODE_WHOLE = 0,     // decoded to its end mark (an empty body too)
    DECODE_DAMAGED,       // the data is malformed or fails a check
    DECODE_CUT_SHORT,     // the body ends before its data does
    DECODE_REFUSED,       // the data asks for what is not allowed (a window over the limit, no checksum)
    DECODE_NO_MEMORY,     // the decoder could not start: no memory for it, or its worker failed at once
    DECODE_FAILED,        // decoding broke off for a reason not in the data (memory ran out midway, a worker failed)
    DECODE_SINK_STOPPED,  // write_fn returned BZUNZIP_STOP
};

// Why a Zstandard body is damaged or refused; the status says the rest.
enum class zstd_problem {
    none,
    not_zstd,           // the body does not begin with a frame
    trailing_data,      // bytes after the last frame are not a frame
    no_checksum,        // a frame without its content checksum
    window_too_large,   // a frame whose window exceeds the limit
    corrupt,            // the decoder found the data malformed
    checksum_mismatch,  // a frame's content fails its checksum
};

struct bzip2_detail {
    // libbzip2's code where it gave up (bzDecompressInit's or bzDecompress's:
    // BZ_DATA_ERROR, BZ_DATA_ERROR_MAGIC, BZ_MEM_ERROR...); 0 when it did not.
    int code;
    // Decoded whole: the bytes of the body the stream took up; the rest of
    // the body trails it (the installer ignores such bytes).
    uint64_t stream_bytes;
};

struct zstd_detail {
    zstd_problem problem;
    uint64_t frames;       // frames decoded whole and verified
    uint64_t window_size;  // window_too_large: what the frame asked for
    uint64_t trailing;     // trailing_data: bytes from the first one that is not a frame
};

// Long enough for any reason a worker gives; a longer one is cut.
constexpr size_t DECODE_FAILURE_TEXT = 256;

struct decode_outcome {
    decode_status status;
    format::body_codec codec;
    uint64_t produced;  // bytes handed to write_fn
    bzip2_detail bzip2;
    zstd_detail zstd;
    // Why a decoding worker failed (DECODE_NO_MEMORY or DECODE_FAILED); empty
    // when the codec's own decoder ended the run.
    char failure[DECODE_FAILURE_TEXT];
};

// An outcome with this status and nothing else to tell.
decode_outcome decode_outcome_of(decode_status status, format::body_codec codec);

// The line the installer shows for an outcome on standard error, newline
// included; empty when there is nothing to tell (a whole body, a sink that
// stopped: whoever stopped it has said why).
std::string decode_outcome_text(const decode_outcome &outcome);

// What the inspection says of an outcome, without a newline; empty when it
// finds nothing. `body_present` is what the file holds of the body, for the
// bytes a bzip2 stream leaves unread after its end.
std::string decode_outcome_finding(const decode_outcome &outcome, uint64_t body_present);

struct decode_request {
    compressed_body body;        // the body, for decoders that read it by position
    int threads;                 // decoding threads allowed (1: the calling thread alone)
    void *user_data;             // handed back in the context of every callback
    bzunzip_read_fn read_fn;     // the body from its first byte, for decoders that stream it
    bzunzip_write_fn write_fn;   // the decoded bytes, in order
    decoded_verified_fn verified;  // optional
};

using decoder_fn = decode_outcome (*)(const decode_request &request);

struct record_decoder {
    const char *name;  // for tests and benchmarks
    decoder_fn decode;
};

// The decoder for a body of this codec and length with this many threads
// allowed. With more than one thread, a body the block-parallel bzip2 decoder
// does not take (every Zstandard body, small bzip2 bodies) is decoded on a
// worker thread while the calling thread writes (decode_pipeline.hpp).
const record_decoder &choose_decoder(format::body_codec codec, int threads, uint64_t body_length);

// Decoding threads to use: KVINSTALL_THREADS when it holds a whole number from
// 1 to 64, else the CPUs the process may use (kv::usable_cpu_count), at most 8.
// The installer's policy, asked once before its first record.
int decoder_threads();

// The decoder modules behind choose_decoder.
decode_outcome bzip2_decode_sequential(const decode_request &request);
decode_outcome bzip2_decode_parallel(const decode_request &request);
decode_outcome zstd_decode(const decode_request &request);

// Each codec's words for its outcomes, behind decode_outcome_text and
// decode_outcome_finding.
std::string bzip2_outcome_text(const decode_outcome &outcome);
std::string bzip2_outcome_finding(const decode_outcome &outcome, uint64_t body_present);
std::string zstd_outcome_text(const decode_outcome &outcome);
std::string zstd_outcome_finding(const decode_outcome &outcome);

// The streaming bridge: one bzip2 stream from read_fn into write_fn, in
// fixed windows on the stack. An empty source is an empty record, decoded
// whole; bytes after the stream's end mark are never asked for once the end
// is reached, and never delivered.
decode_outcome bzunzip_outcome(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn);

// The same with the bridge's own signature: the outcome's status, 0
// (DECODE_WHOLE) when the run ended at the stream's end.
int32_t bzunzip(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn);

}  // namespace kv::extract
