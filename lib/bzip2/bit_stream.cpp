/*
 * Reads bits most significant first at any bit offset, and recognises a stream header by its four
 * bytes.
 */
#include "lib/bzip2/bit_stream.hpp"

namespace kv::bzip2 {

uint64_t read_bits(const unsigned char *bytes, size_t size, uint64_t bit, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t at = bit + static_cast<uint64_t>(i);
        const uint64_t byte = at >> 3;
        // Bit 10 is in byte 1 at shift 7 - 2 = 5; the size test comes first, so nothing past the
        // end is read.
        const unsigned b = byte < size ? (bytes[byte] >> (7 - (at & 7))) & 1u : 0u;
        value = (value << 1) | b;
    }
    return value;
}

int stream_level(const unsigned char *bytes, size_t size) {
    if (size < STREAM_HEADER_BYTES) return 0;
    if (bytes[0] != 'B' || bytes[1] != 'Z' || bytes[2] != 'h') return 0;
    if (bytes[3] < '1' || bytes[3] > '9') return 0;
    return bytes[3] - '0';
}

}  // namespace kv::bzip2
