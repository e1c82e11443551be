/*
 * Computes the class bits of each byte value at compile time and lays them out as the exported
 * table. The classification compares character codes directly, so no locale plays a part, and the
 * constant table is ready before any static constructor runs.
 */
#include "lib/string/ctype.hpp"

#include <array>

namespace kv {

namespace {

// Classes overlap, so bits accumulate: 'b' is ASCII, letter, lower, hex digit, graphic and
// printable, 0x1b3 in all. Code 127 lies past the tilde and keeps only CT_ASCII.
constexpr uint16_t classify(int c) {
    uint16_t bits = 0;
    if (c >= 128) return 0;
    bits |= CT_ASCII;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (upper || lower) bits |= CT_ALPHA;
    if (upper) bits |= CT_UPPER;
    if (lower) bits |= CT_LOWER;
    if (digit) bits |= CT_DIGIT;
    if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= CT_XDIGIT;
    if (c == '\t' || c == ' ') bits |= CT_BLANK;
    if (c > ' ' && c <= '~') bits |= CT_GRAPH;
    if (c >= ' ' && c <= '~') bits |= CT_PRINT;
    if ((c >= 9 && c <= 13) || c == ' ') bits |= CT_SPACE;
    // Whatever is graphic but no letter or digit lands here, the underscore included.
    if (c > ' ' && c <= '~' && !upper && !lower && !digit) bits |= CT_PUNCT;
    return bits;
}

constexpr std::array<uint16_t, 256> build_table() {
    std::array<uint16_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = classify(c);
    return table;
}

constexpr std::array<uint16_t, 256> kTable = build_table();

}  // namespace

// Spelled out through the constexpr builder so the table is data, not code.
const uint16_t ctype_array[256] = {
#define KV_ROW(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
#define KV_BLOCK(i) KV_ROW(i), KV_ROW(i + 8), KV_ROW(i + 16), KV_ROW(i + 24)
    KV_BLOCK(0),   KV_BLOCK(32),  KV_BLOCK(64),  KV_BLOCK(96),
    KV_BLOCK(128), KV_BLOCK(160), KV_BLOCK(192), KV_BLOCK(224),
#undef KV_BLOCK
#undef KV_ROW
};

}  // namespace kv
