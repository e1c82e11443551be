#include "lib/crc/crc32.hpp"

#include <cstddef>

namespace kv {

uint32_t crc32_table[256];
uint32_t crc32_running;

namespace {

constexpr uint32_t crc_polynomial = 0x04C11DB7u;
constexpr uint32_t crc_preset = 0xFFFFFFFFu;

// Bulk data is taken this many bytes per step.
constexpr int slice_width = 16;

// slice_table[k][i] is the register contribution of byte i followed by k + 1
// zero bytes; together with crc32_table (k = 0 in that scheme) it lets one
// step absorb slice_width bytes with independent table look-ups instead of a
// chain of slice_width dependent ones. Filled by init_crc32 with crc32_table.
uint32_t slice_table[slice_width - 1][256];

void fill_tables_on_demand() {
    if (crc32_table[1] == 0) init_crc32();
}

inline uint32_t byte_step(uint32_t reg, unsigned char byte) {
    return (reg << 8) ^ crc32_table[(reg >> 24) ^ byte];
}

inline uint32_t load_big_endian32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Table entry for the byte of w at `shift` when `following` more bytes of the
// block come after it.
inline uint32_t lookup(int following, uint32_t w, int shift) {
    const uint32_t index = (w >> shift) & 0xffu;
    return following == 0 ? crc32_table[index] : slice_table[following - 1][index];
}

uint32_t feed(uint32_t reg, const unsigned char *p, size_t len) {
    while (len >= slice_width) {
        const uint32_t w0 = load_big_endian32(p) ^ reg;
        const uint32_t w1 = load_big_endian32(p + 4);
        const uint32_t w2 = load_big_endian32(p + 8);
        const uint32_t w3 = load_big_endian32(p + 12);
        reg = lookup(15, w0, 24) ^ lookup(14, w0, 16) ^ lookup(13, w0, 8) ^ lookup(12, w0, 0) ^
              lookup(11, w1, 24) ^ lookup(10, w1, 16) ^ lookup(9, w1, 8) ^ lookup(8, w1, 0) ^
              lookup(7, w2, 24) ^ lookup(6, w2, 16) ^ lookup(5, w2, 8) ^ lookup(4, w2, 0) ^
              lookup(3, w3, 24) ^ lookup(2, w3, 16) ^ lookup(1, w3, 8) ^ lookup(0, w3, 0);
        p += slice_width;
        len -= slice_width;
    }
    while (len--) reg = byte_step(reg, *p++);
    return reg;
}

}  // namespace

void init_crc32() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ crc_polynomial : reg << 1;
        crc32_table[i] = reg;
    }
    // Each further zero byte after the data byte is one more byte step.
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = crc32_table[i];
        for (auto &table : slice_table) {
            reg = byte_step(reg, 0);
            table[i] = reg;
        }
    }
}

uint32_t crc32(const void *bytes, int32_t len) {
    fill_tables_on_demand();
    if (len <= 0) return 0;
    return ~feed(crc_preset, static_cast<const unsigned char *>(bytes), static_cast<size_t>(len));
}

uint32_t crc32_monocase(const unsigned char *table, const void *bytes, int32_t len) {
    fill_tables_on_demand();
    if (len <= 0) return 0;
    const auto *p = static_cast<const unsigned char *>(bytes);
    uint32_t reg = crc_preset;
    for (int32_t i = 0; i < len; ++i) reg = byte_step(reg, table[p[i]]);
    return ~reg;
}

uint32_t crc32_accum(const void *bytes, int32_t len) {
    fill_tables_on_demand();
    if (!bytes) {
        // A null pointer starts a new running checksum; there is nothing to read.
        crc32_running = crc_preset;
    } else if (len > 0) {
        crc32_running = feed(crc32_running, static_cast<const unsigned char *>(bytes), static_cast<size_t>(len));
    }
    return ~crc32_running;
}

void crc32_set(uint32_t raw_register) { crc32_running = raw_register; }

}  // namespace kv
