// Zstandard record bodies: one or more frames back to back, each with its
// content checksum, decoded with libzstd's streaming decompressor.
//
// A package is untrusted, so a frame is looked at before the decoder is given
// it: its header decides how much memory decoding takes (the window), and a
// frame that asks for more than ZSTD_WINDOW_LOG_LIMIT allows is refused, as
// is a frame without the checksum flag (its bytes could not be verified) and
// anything after the last frame that is not a frame (skippable frames
// included: kvpack never writes them). Memory is the window plus libzstd's
// block buffers and our two windows: about 9 MiB at most.
#pragma once

#include <cstdint>
#include <string>

#include "extract/extract.hpp"
#include "extract/decoder.hpp"

namespace kv::extract {

// Frames may ask for windows of at most 2^23 bytes (8 MiB): kvpack writes
// every level with that window, and `zstd -19` of a file uses no larger one.
constexpr unsigned ZSTD_WINDOW_LOG_LIMIT = 23;

// The result of zstd_decode_body for damaged data.
constexpr int32_t ZSTD_BODY_DAMAGED = -102;

enum class zstd_problem {
    none,
    not_zstd,          // the body does not begin with a frame
    trailing_data,     // bytes after the last frame are not a frame
    no_checksum,       // a frame without its content checksum
    window_too_large,  // a frame whose window exceeds the limit
    corrupt,           // the decoder found the data malformed
    checksum_mismatch, // a frame's content fails its checksum
    cut_short,         // the body ends inside a frame
    no_memory,         // the decoder could not start
    stopped,           // the sink stopped the run
};

struct zstd_outcome {
    zstd_problem problem;
    uint64_t frames;       // frames decoded whole and verified
    uint64_t produced;     // bytes handed to the sink
    uint64_t window_size;  // window_too_large: what the frame asked for
    uint64_t trailing;     // trailing_data: bytes from the first one that is not a frame
};

// Decodes the body delivered by read_fn into write_fn, telling verified()
// after each frame that passed its checksum. Prints nothing. Returns 0 when
// the body decoded whole (an empty body too), BZUNZIP_START_FAILED,
// BZUNZIP_STOPPED, or ZSTD_BODY_DAMAGED; outcome says more.
int32_t zstd_decode_body(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                         decoded_verified_fn verified, zstd_outcome *outcome);

// One line (without newline) that tells a failed outcome.
std::string zstd_problem_text(const zstd_outcome &outcome);

}  // namespace kv::extract
