// The bit-level facts of a bzip2 stream that both the block-parallel decoder
// and the block-parallel compressor rely on: the header, the 48-bit magics
// that begin a block and end the stream, the CRC fields, reading bits at any
// offset and folding a block's CRC into the stream's combined CRC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::bzip2 {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
constexpr uint64_t END_OF_STREAM_MAGIC = 0x177245385090ull;
constexpr int MAGIC_BITS = 48;
constexpr int CRC_BITS = 32;
// "BZh" and the level digit.
constexpr int STREAM_HEADER_BYTES = 4;
constexpr int STREAM_HEADER_BITS = 8 * STREAM_HEADER_BYTES;

// Up to 64 bits (1 <= count <= 64) starting at bit `bit` of bytes, most
// significant first. Bits past `size` bytes read as zero.
uint64_t read_bits(const unsigned char *bytes, size_t size, uint64_t bit, int count);

// The level digit of a stream header ("BZh1".."BZh9"), or 0 when the bytes are
// not one.
int stream_level(const unsigned char *bytes, size_t size);

// The combined CRC of a stream after one more block.
inline uint32_t fold_block_crc(uint32_t combined, uint32_t block_crc) {
    return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

}  // namespace kv::bzip2
