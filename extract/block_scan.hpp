// Bit-level helpers for the block structure of a bzip2 stream: finding the
// 48-bit block and end-of-stream magics at every bit phase, reading fields at
// arbitrary bit offsets, and cutting one block out of a stream into a
// standalone one-block stream that libbzip2 decodes on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::extract {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
constexpr uint64_t END_OF_STREAM_MAGIC = 0x177245385090ull;
constexpr int MAGIC_BITS = 48;
constexpr int CRC_BITS = 32;
// "BZh" and the level digit.
constexpr int STREAM_HEADER_BYTES = 4;

enum magic_kind : uint8_t { MAGIC_BLOCK = 0, MAGIC_END_OF_STREAM = 1 };

struct magic_candidate {
    uint64_t bit;  // position of the magic's first bit, counted from the stream's first byte
    magic_kind kind;
};

// Up to 64 bits (1 <= count <= 64) starting at bit `bit` of bytes, most
// significant first. Bits past `size` bytes read as zero.
uint64_t read_bits(const unsigned char *bytes, size_t size, uint64_t bit, int count);

// Appends, in increasing order, every position p with first_bit <= p < end_bit
// where either magic starts and lies wholly inside the buffer (p + 48 <= 8 *
// size). `base_bit` is added to every reported position (the buffer's own
// place in the stream). Returns the number appended.
size_t scan_magics(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                   uint64_t base_bit, std::vector<magic_candidate> &out);

// The level digit of a stream header ("BZh1".."BZh9"), or 0 when the bytes are
// not one.
int stream_level(const unsigned char *bytes, size_t size);

// Builds a one-block stream from the bits [first_bit, end_bit) of `bytes`
// (one block: its magic, stored CRC and data): "BZh" + level, those bits,
// the end-of-stream magic and a combined CRC equal to the block's stored CRC,
// zero padding to a byte. `bytes` starts at byte first_bit / 8 of the piece's
// stream, i.e. only first_bit % 8 matters. Returns false when the range is too
// short to hold a block's magic and CRC; `stored_crc` receives that CRC.
bool build_standalone_block(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                            int level, std::vector<unsigned char> &out, uint32_t *stored_crc);

// The combined CRC of a stream after one more block.
inline uint32_t fold_block_crc(uint32_t combined, uint32_t block_crc) {
    return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

}  // namespace kv::extract
