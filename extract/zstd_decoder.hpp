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

#include "extract/decoder.hpp"

namespace kv::extract {

// Frames may ask for windows of at most 2^23 bytes (8 MiB): kvpack writes
// every level with that window, and `zstd -19` of a file uses no larger one.
constexpr unsigned ZSTD_WINDOW_LOG_LIMIT = 23;

// Decodes the body delivered by read_fn into write_fn, telling verified()
// after each frame that passed its checksum. The outcome's zstd detail names
// the frame and what was wrong with it.
decode_outcome zstd_decode_body(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn,
                                decoded_verified_fn verified);

}  // namespace kv::extract
