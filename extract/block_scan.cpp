#include "extract/block_scan.hpp"

#include <array>
#include <cstring>

namespace kv::extract {

namespace {

constexpr uint64_t MAGIC_MASK = (1ull << MAGIC_BITS) - 1;

// For each pair of consecutive bytes, the bit phases (bits 0-7: block magic at
// phase 0-7; bits 8-15: end-of-stream magic) at which a magic could start in
// the byte before the pair: a magic starting at bit s of byte i fixes bytes
// i+1 and i+2 completely, so most pairs rule out every phase at once.
struct pair_filter {
    std::array<uint16_t, 65536> phases{};
    pair_filter() {
        const uint64_t magics[2] = {BLOCK_MAGIC, END_OF_STREAM_MAGIC};
        for (int kind = 0; kind < 2; ++kind)
            for (int phase = 0; phase < 8; ++phase) {
                // The magic placed at bit `phase` of a 64-bit window starting at byte i.
                uint64_t window = magics[kind] << (16 - phase);
                auto pair = static_cast<uint16_t>(window >> 40);  // bytes i+1 and i+2
                phases[pair] |= static_cast<uint16_t>(1u << (kind * 8 + phase));
            }
    }
};

const pair_filter filter;

uint64_t load_be64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

size_t scan_magics(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                   uint64_t base_bit, std::vector<magic_candidate> &out) {
    const size_t before = out.size();
    if (size < MAGIC_BITS / 8) return 0;
    const uint64_t last_start = 8 * static_cast<uint64_t>(size) - MAGIC_BITS;  // inclusive
    if (end_bit > last_start + 1) end_bit = last_start + 1;
    if (first_bit >= end_bit) return 0;

    unsigned char tail[8 + 8] = {};
    for (uint64_t byte = first_bit >> 3; byte <= (end_bit - 1) >> 3; ++byte) {
        // Bytes byte+1, byte+2 decide; near the end of the buffer they may be missing (zero).
        unsigned b1 = byte + 1 < size ? bytes[byte + 1] : 0u;
        unsigned b2 = byte + 2 < size ? bytes[byte + 2] : 0u;
        uint16_t phases = filter.phases[(b1 << 8) | b2];
        if (!phases) continue;
        const unsigned char *window_bytes = bytes + byte;
        if (byte + 8 > size) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, bytes + byte, size - byte);
            window_bytes = tail;
        }
        const uint64_t window = load_be64(window_bytes);
        for (int phase = 0; phase < 8; ++phase) {
            const uint64_t bit = byte * 8 + static_cast<uint64_t>(phase);
            if (bit < first_bit || bit >= end_bit) continue;
            const uint64_t bits = (window >> (16 - phase)) & MAGIC_MASK;
            if ((phases >> phase) & 1u && bits == BLOCK_MAGIC)
                out.push_back({base_bit + bit, MAGIC_BLOCK});
            else if ((phases >> (8 + phase)) & 1u && bits == END_OF_STREAM_MAGIC)
                out.push_back({base_bit + bit, MAGIC_END_OF_STREAM});
        }
    }
    return out.size() - before;
}

namespace {

// Appends bits to a byte vector, most significant first.
struct bit_writer {
    std::vector<unsigned char> &out;
    uint64_t bit_count;
    void put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if ((bit_count & 7) == 0) out.push_back(0);
            if ((value >> i) & 1u) out.back() |= static_cast<unsigned char>(0x80u >> (bit_count & 7));
            ++bit_count;
        }
    }
};

}  // namespace

bool build_standalone_block(const unsigned char *bytes, size_t size, uint64_t first_bit, uint64_t end_bit,
                            int level, std::vector<unsigned char> &out, uint32_t *stored_crc) {
    if (end_bit < first_bit + MAGIC_BITS + CRC_BITS) return false;
    const uint64_t shift = first_bit & 7;
    const uint64_t bit_count = end_bit - first_bit;
    const size_t piece_bytes = static_cast<size_t>((bit_count + 7) / 8);
    if (((shift + bit_count + 7) / 8) > size) return false;

    *stored_crc = static_cast<uint32_t>(read_bits(bytes, size, shift + MAGIC_BITS, CRC_BITS));

    out.clear();
    out.reserve(STREAM_HEADER_BYTES + piece_bytes + 11);
    out.push_back('B');
    out.push_back('Z');
    out.push_back('h');
    out.push_back(static_cast<unsigned char>('0' + level));
    // The piece realigned to a byte boundary.
    const size_t at = out.size();
    out.resize(at + piece_bytes);
    unsigned char *dst = out.data() + at;
    if (shift == 0) {
        std::memcpy(dst, bytes, piece_bytes);
    } else {
        for (size_t i = 0; i < piece_bytes; ++i) {
            unsigned hi = bytes[i];
            unsigned lo = i + 1 < size ? bytes[i + 1] : 0u;
            dst[i] = static_cast<unsigned char>((hi << shift) | (lo >> (8 - shift)));
        }
    }
    // Bits past the piece's end belong to whatever follows it: clear them.
    if (const unsigned used = static_cast<unsigned>(bit_count & 7))
        dst[piece_bytes - 1] &= static_cast<unsigned char>(0xFFu << (8 - used));

    bit_writer writer{out, 8 * static_cast<uint64_t>(at) + bit_count};
    // The last byte of the piece may be partly filled: the writer goes on inside it.
    writer.put(END_OF_STREAM_MAGIC, MAGIC_BITS);
    writer.put(*stored_crc, CRC_BITS);
    return true;
}

}  // namespace kv::extract
