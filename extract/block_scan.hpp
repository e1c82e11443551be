// The block structure of a bzip2 stream: finding the 48-bit block and
// end-of-stream magics at every bit phase, and cutting one block out of a
// stream into a standalone one-block stream that libbzip2 decodes on its own.
// The stream's constants and bit reader are the shared ones, seen here under
// this layer's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/bzip2/bit_stream.hpp"

namespace kv::extract {

using kv::bzip2::BLOCK_MAGIC;
using kv::bzip2::CRC_BITS;
using kv::bzip2::END_OF_STREAM_MAGIC;
using kv::bzip2::fold_block_crc;
using kv::bzip2::MAGIC_BITS;
using kv::bzip2::max_block_bits;
using kv::bzip2::read_bits;
using kv::bzip2::STREAM_HEADER_BYTES;
using kv::bzip2::stream_level;

enum magic_kind : uint8_t { MAGIC_BLOCK = 0, MAGIC_END_OF_STREAM = 1 };

struct magic_candidate {
    uint64_t bit;  // position of the magic's first bit, counted from the stream's first byte
    magic_kind kind;
};

// Appends, in increasing order, every position p with first_bit <= p < end_bit
// where either magic starts and lies wholly inside the buffer (p + 48 <= 8 *
// size). `base_bit` is added to every reported position (the buffer's own
// place in the stream). Returns the number appended.
size_t scan_magics(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                   uint64_t base_bit, std::vector<magic_candidate> &out);

// Builds a one-block stream from the bits [first_bit, end_bit) of `bytes`
// (one block: its magic, stored CRC and data): "BZh" + level, those bits,
// the end-of-stream magic and a combined CRC equal to the block's stored CRC,
// zero padding to a byte. `bytes` starts at byte first_bit / 8 of the piece's
// stream, i.e. only first_bit % 8 matters. Returns false when the range is too
// short to hold a block's magic and CRC; `stored_crc` receives that CRC.
bool build_standalone_block(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                            int level, std::vector<unsigned char> &out, uint32_t *stored_crc);

}  // namespace kv::extract
