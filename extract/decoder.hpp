// The one interface through which a compressed record body is decoded,
// whatever its codec: the record runner, the inspect walk and the tests call
// `choose_decoder` and run what it gives. One module per decoder stands
// behind it: the sequential bzip2 bridge (bridge.cpp), the block-parallel
// bzip2 decoder (parallel_bunzip.cpp) and the Zstandard decoder
// (zstd_decoder.cpp).
//
// Every decoder keeps the bridge's contract: output reaches write_fn on the
// calling thread, in order; the result is 0 when the body decoded whole (or
// was empty), BZUNZIP_START_FAILED when the decoder could not start,
// BZUNZIP_STOPPED when the sink returned BZUNZIP_STOP, and any other value
// when the body is damaged or cut short (reported through decoder_report, unless
// the caller asked for the findings instead).
#pragma once

#include <cstdint>

#include "extract/extract.hpp"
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

struct zstd_outcome;

// What a decoder found, for callers that tell damage in their own words (the
// inspect walk): given one, a decoder prints nothing and fills it in.
struct decode_findings {
    // bzip2: libbzip2's code for why the stream stopped short (BZ_DATA_ERROR,
    // BZ_DATA_ERROR_MAGIC, BZ_UNEXPECTED_EOF...); 0 when it ended at its end mark.
    int32_t bzip2_code = 0;
    // bzip2, decoded whole: the bytes of the body the stream took up; the rest
    // of the body trails it (the installer ignores such bytes).
    uint64_t stream_bytes = 0;
    // Zstandard: filled in when the caller provides one.
    zstd_outcome *zstd = nullptr;
};

struct decode_request {
    compressed_body body;        // the body, for decoders that read it by position
    int threads;                 // decoding threads allowed (1: the calling thread alone)
    void *user_data;             // handed back in the context of every callback
    bzunzip_read_fn read_fn;     // the body from its first byte, for decoders that stream it
    bzunzip_write_fn write_fn;   // the decoded bytes, in order
    decoded_verified_fn verified;  // optional
    decode_findings *findings = nullptr;  // optional: report nothing, fill this in
};

using decoder_fn = int32_t (*)(const decode_request &request);

struct record_decoder {
    const char *name;  // for tests and benchmarks
    decoder_fn decode;
};

// The decoder for a body of this codec and length with this many threads
// allowed. With more than one thread, a body the block-parallel bzip2 decoder
// does not take (every Zstandard body, small bzip2 bodies) is decoded on a
// worker thread while the calling thread writes (decode_pipeline.hpp).
const record_decoder &choose_decoder(format::body_codec codec, int threads, uint64_t body_length);

// The decoder modules behind choose_decoder.
int32_t bzip2_decode_sequential(const decode_request &request);
int32_t bzip2_decode_parallel(const decode_request &request);
int32_t zstd_decode(const decode_request &request);

// Decoders print what they have to say about a body (damage, a decoder that
// cannot start) through here: whole lines, newline included. On standard
// error unless the calling thread redirected its reports, as a decoding
// worker does to hand them on in order with the bytes decoded before them.
void decoder_report(const char *text);

using decoder_report_fn = void (*)(void *report_context, const char *text);
// Sends the calling thread's decoder reports to `report` (null: standard error).
void redirect_decoder_reports(decoder_report_fn report, void *report_context);

// What the bzip2 decoders report of a stream that ends before its end mark.
constexpr const char *BZIP2_CUT_SHORT_REPORT = "kvinstall: compressed data ends before the end of its stream\n";

// A body that its record head says has bytes, of which the file holds none:
// cut short before its first byte, where a decoder would see an empty body.
// Reported (through decoder_report) as the codec's decoder reports a body
// cut short; the result is that decoder's for one.
int32_t report_missing_body(format::body_codec codec);

// bzunzip, reporting nothing: what it found goes to findings (which may be
// null: then nothing is kept).
int32_t bzunzip_findings(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                         decode_findings *findings);

}  // namespace kv::extract
