/*
 * Writes and reads integers byte by byte through shifts, so the stored form does not depend on the
 * host's byte order. The exception is the double, which is copied as it lies in memory. The tagged
 * writers put a tag in the first byte, and the matching readers skip or mask it without checking,
 * so the caller must already know which form it has. The wider forms are built from the 16-bit and
 * 32-bit ones.
 */
#include "lib/byteorder/byteorder.hpp"

#include <bit>
#include <cstring>

namespace kv {

namespace {

constexpr bool host_is_little_endian = std::endian::native == std::endian::little;

// 0x11223344 becomes 0x44332211: the outer bytes trade places, and so do the inner two.
constexpr uint32_t reverse_bytes32(uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0x0000ff00u) | ((w << 8) & 0x00ff0000u) | (w << 24);
}

}  // namespace

void LPUT8(unsigned char *buf, int value) { buf[0] = static_cast<unsigned char>(value); }

void LPUT16(unsigned char *buf, int value) {
    // Shifting the unsigned form gives negative values their two's complement bytes: -2 is stored
    // as FF FE, and LGET16 reads it back as 65534.
    const auto v = static_cast<uint32_t>(value);
    buf[0] = static_cast<unsigned char>(v >> 8);
    buf[1] = static_cast<unsigned char>(v);
}

void LPUT24(unsigned char *buf, int value) {
    const auto v = static_cast<uint32_t>(value);
    buf[0] = static_cast<unsigned char>(v >> 16);
    buf[1] = static_cast<unsigned char>(v >> 8);
    buf[2] = static_cast<unsigned char>(v);
}

void LPUT32(unsigned char *buf, int value) {
    const auto v = static_cast<uint32_t>(value);
    buf[0] = static_cast<unsigned char>(v >> 24);
    buf[1] = static_cast<unsigned char>(v >> 16);
    buf[2] = static_cast<unsigned char>(v >> 8);
    buf[3] = static_cast<unsigned char>(v);
}

// The low word goes first; within each word the order is big-endian.
void LPUT64(unsigned char *buf, int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    // 0x0000000100000002 is stored as 00 00 00 02 00 00 00 01.
    LPUT32(buf, static_cast<int>(static_cast<uint32_t>(v)));
    LPUT32(buf + 4, static_cast<int>(static_cast<uint32_t>(v >> 32)));
}

void LPUT_PTR(unsigned char *buf, int value) { LPUT32(buf, value); }

// Stored exactly as the host holds the double in memory, with no conversion.
void LPUT_FLOAT(unsigned char *buf, double value) { std::memcpy(buf, &value, sizeof value); }

int LPUT_INTEGER(unsigned char *buf, int64_t value) {
    // Negative values fail this test and take the long form, as does 2147483648, so the short form
    // never holds a set sign bit.
    if (value >= 0 && value <= INT32_MAX) {
        buf[0] = LTAG_INT32;
        LPUT32(buf + 1, static_cast<int>(value));
        return 5;
    }
    buf[0] = LTAG_INT64;
    LPUT64(buf + 1, value);
    return 9;
}

void LPUT_LIST(unsigned char *buf, int count) {
    buf[0] = LTAG_LIST;
    LPUT16(buf + 1, count);
}

// Ten bits of identifier: bits 8 and 9 share the first byte with the tag.
void LPUT_ID(unsigned char *buf, int id) {
    const auto v = static_cast<uint32_t>(id);
    // For id 677 (0x2A5) the top bits are 2, giving 0x80 | 5 = 0x85, followed by 0xA5. LGET_ID
    // turns 0x85 >> 6 back into 2 and rebuilds 677.
    buf[0] = static_cast<unsigned char>(((v >> 8) & 0x3u) << 6 | LTAG_ID);
    buf[1] = static_cast<unsigned char>(v);
}

uint32_t LGET16(const unsigned char *buf) { return uint32_t{buf[0]} << 8 | buf[1]; }

uint32_t LGET24(const unsigned char *buf) {
    return uint32_t{buf[0]} << 16 | uint32_t{buf[1]} << 8 | buf[2];
}

uint32_t LGET32(const unsigned char *buf) {
    return uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 | uint32_t{buf[2]} << 8 | buf[3];
}

int64_t LGET64(const unsigned char *buf) {
    // Held in 64 bits because the high word is shifted left by 32 below, which a 32-bit type
    // cannot do.
    const uint64_t low = LGET32(buf);
    const uint64_t high = LGET32(buf + 4);
    return static_cast<int64_t>(high << 32 | low);
}

uint32_t LGET_PTR(const unsigned char *buf) { return LGET32(buf); }

uint32_t LGET_OBJECT(const unsigned char *buf) { return LGET32(buf); }

void LGET_FLOAT(const unsigned char *buf, double *out) { std::memcpy(out, buf, sizeof *out); }

int LGET_LIST(const unsigned char *buf) { return static_cast<int>(LGET16(buf + 1)); }

int LGET_ID(const unsigned char *buf) { return static_cast<int>((buf[0] >> 6) << 8 | buf[1]); }

// Both word converters translate between host order and big-endian order:
// a byte exchange on the little-endian hosts this system runs on.
int WGET16(int word) {
    // Bits above the low 16 are dropped, so on a little-endian host 0x1234 and 0x51234 both give
    // 0x3412.
    const auto v = static_cast<uint32_t>(word) & 0xffffu;
    if (!host_is_little_endian) return static_cast<int>(v);
    return static_cast<int>((v >> 8) | ((v & 0xffu) << 8));
}

uint32_t WGET32(int word) {
    const auto v = static_cast<uint32_t>(word);
    return host_is_little_endian ? reverse_bytes32(v) : v;
}

// Works in place, and a second call restores the original words. A count of 0 or less changes
// nothing.
void swap_words(uint32_t *words, int count) {
    for (int i = 0; i < count; ++i) words[i] = WGET32(static_cast<int>(words[i]));
}

}  // namespace kv
