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

// The most bits one block of a stream at `level` (1..9) can take, from its
// magic to the bit before the next magic. A block holds at most 100000 x level
// bytes, each coded as at most one symbol, plus the end-of-block symbol; a
// symbol's code is at most 20 bits. Around them: magic, CRC, randomised bit and
// origin pointer (105 bits); the map of used bytes (16 + 16 x 16); the counts of
// tables and selectors (3 + 15); at most 32767 selectors of at most 6 bits; six
// code-length tables of a 5-bit start and, for each of up to 258 symbols, the
// straight walk of at most 19 two-bit steps and a stop bit. At level 9 that is
// 18,257,419 bits (2,282,178 bytes). A decoder would also take a table whose
// lengths wander back and forth, which no encoder writes; such a block is
// longer than this and is left to the sequential decoder.
constexpr uint64_t max_block_bits(int level) {
    constexpr uint64_t fixed = 105 + (16 + 16 * 16) + (3 + 15) + 32767 * 6 + 6 * (5 + 258 * (19 * 2 + 1));
    return fixed + 20 * (100000 * static_cast<uint64_t>(level) + 1);
}
static_assert(max_block_bits(9) == 18'257'419);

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
