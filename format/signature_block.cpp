/*
 * Keeps a public key and a signature in the header's reserved bytes, and streams the message that
 * a signature covers. That message is the whole file with the package CRC field and the reserved
 * area zeroed, so it stays the same when the block is written and the CRC is updated afterwards.
 * Reading a block checks its layout only; the signature is not verified here.
 */
#include "format/signature_block.hpp"

#include <unistd.h>

#include <cstring>

#include "lib/io/fd_io.hpp"

namespace kv::format {
namespace {

constexpr unsigned char SIGNATURE_TAG[4] = {'K', 'V', 'S', 'G'};
constexpr size_t TAG_AT = 0;
constexpr size_t VERSION_AT = 4;
constexpr size_t KEY_AT = 8;
constexpr size_t SIGNATURE_AT = KEY_AT + SIGNATURE_PUBLIC_KEY_SIZE;
constexpr size_t BLOCK_END = SIGNATURE_AT + SIGNATURE_BYTES;
// Besides keeping the copies inside the reserved area, this stops the size of the tail,
// HEADER_RESERVED_SIZE - BLOCK_END, from wrapping around.
static_assert(BLOCK_END <= HEADER_RESERVED_SIZE);

bool all_zero(const unsigned char *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Zeroes the part of [offset, offset + count) of a chunk that falls in the
// file range [from, to).
void zero_range(unsigned char *chunk, uint64_t offset, size_t count, uint64_t from, uint64_t to) {
    // For the range 2000 to 2100, the chunk at 1024 of 1024 bytes has its bytes 976 to 1023
    // cleared, and the next chunk its first 52. Without overlap begin is not below end, and
    // nothing is written.
    uint64_t begin = from > offset ? from : offset;
    uint64_t end = to < offset + count ? to : offset + count;
    if (begin < end) std::memset(chunk + (begin - offset), 0, static_cast<size_t>(end - begin));
}

}  // namespace

signature_state read_signature_block(const unsigned char header[PACKAGE_HEADER_SIZE],
                                     signature_block *block) {
    const unsigned char *area = header + HEADER_RESERVED_OFFSET;
    // Only a fully zero area counts as unsigned; stray bytes make it malformed instead. block is
    // filled in only for SIGNATURE_PRESENT.
    if (all_zero(area, HEADER_RESERVED_SIZE)) return SIGNATURE_NONE;
    if (std::memcmp(area + TAG_AT, SIGNATURE_TAG, sizeof SIGNATURE_TAG) != 0 ||
        area[VERSION_AT] != SIGNATURE_VERSION || !all_zero(area + VERSION_AT + 1, KEY_AT - VERSION_AT - 1) ||
        !all_zero(area + BLOCK_END, HEADER_RESERVED_SIZE - BLOCK_END))
        return SIGNATURE_MALFORMED;
    std::memcpy(block->public_key, area + KEY_AT, SIGNATURE_PUBLIC_KEY_SIZE);
    std::memcpy(block->signature, area + SIGNATURE_AT, SIGNATURE_BYTES);
    return SIGNATURE_PRESENT;
}

void write_signature_block(unsigned char header[PACKAGE_HEADER_SIZE], const signature_block &block) {
    unsigned char *area = header + HEADER_RESERVED_OFFSET;
    // Clearing first gives the zero bytes after the version and after the signature that
    // read_signature_block insists on. The package CRC covers this area, so it must be computed
    // after this call.
    std::memset(area, 0, HEADER_RESERVED_SIZE);
    std::memcpy(area + TAG_AT, SIGNATURE_TAG, sizeof SIGNATURE_TAG);
    area[VERSION_AT] = SIGNATURE_VERSION;
    std::memcpy(area + KEY_AT, block.public_key, SIGNATURE_PUBLIC_KEY_SIZE);
    std::memcpy(area + SIGNATURE_AT, block.signature, SIGNATURE_BYTES);
}

bool feed_signed_message(int fd, uint64_t marker_offset, uint64_t file_size, chunk_buffer chunk,
                         message_fn consume, void *context) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    const uint64_t crc_at = marker_offset + HEADER_PACKAGE_CRC_OFFSET;
    const uint64_t reserved_at = marker_offset + HEADER_RESERVED_OFFSET;
    // chunk.size must not be zero, or offset would never advance.
    for (uint64_t offset = 0; offset < file_size;) {
        const uint64_t left = file_size - offset;
        const size_t wanted = left < chunk.size ? static_cast<size_t>(left) : chunk.size;
        // A false result can come after consume has already taken earlier chunks, so the caller
        // must then discard what it gathered.
        if (read_fully(fd, chunk.bytes, wanted) < wanted) return false;
        // A field may straddle two chunks, so both ranges are applied to each chunk. Only the
        // buffer changes, not the file.
        zero_range(chunk.bytes, offset, wanted, crc_at, crc_at + HEADER_CRC_SIZE);
        zero_range(chunk.bytes, offset, wanted, reserved_at, reserved_at + HEADER_RESERVED_SIZE);
        consume(context, chunk.bytes, wanted);
        offset += wanted;
    }
    return true;
}

void key_to_hex(const unsigned char key[SIGNATURE_PUBLIC_KEY_SIZE], char hex[KEY_HEX_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < SIGNATURE_PUBLIC_KEY_SIZE; ++i) {
        // The high half of the byte comes first: 0x3f becomes "3f".
        hex[2 * i] = digits[key[i] >> 4];
        hex[2 * i + 1] = digits[key[i] & 0xf];
    }
    hex[2 * SIGNATURE_PUBLIC_KEY_SIZE] = 0;
}

}  // namespace kv::format
