/*
 * Pins down the exact bytes of the integer, list, identifier and float encodings, and checks that
 * the readers reverse them. Writers run on a buffer with one guard byte behind the expected width,
 * so a comparison covers both the value and an overrun. The remaining tests cover zero extension,
 * unaligned positions and the word swaps, where sign handling and host byte order could change the
 * result.
 */
#include "lib/byteorder/byteorder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <vector>

using namespace kv;

namespace {

using Bytes = std::vector<unsigned char>;

// Runs a writer on a buffer pre-filled with a guard pattern and returns the
// bytes it wrote plus the first untouched one, so overruns show up too.
Bytes written(size_t width, const std::function<void(unsigned char *)> &put) {
    // One byte more than the width: the extra 0xEE must survive the writer.
    Bytes buf(width + 1, 0xEE);
    put(buf.data());
    return buf;
}

// Adds the guard byte that written() leaves behind, so the tables list only the encoded bytes.
Bytes with_guard(Bytes expected) {
    expected.push_back(0xEE);
    return expected;
}

// The length of the expected bytes also serves as the width handed to written().
struct PutCase {
    const char *name;
    std::function<void(unsigned char *)> put;
    Bytes expected;
};

// Higher bits are dropped without an error: LPUT16 of 0x12345 stores 23 45. Negative values store
// their two's complement bits, so -2 becomes FF FE.
TEST(ByteOrderPut, FixedWidthFormsAreBigEndianAndKeepOnlyTheirBits) {
    const PutCase cases[] = {
        {"LPUT8 0x1ff", [](unsigned char *b) { LPUT8(b, 0x1ff); }, {0xFF}},
        {"LPUT16 0x12345", [](unsigned char *b) { LPUT16(b, 0x12345); }, {0x23, 0x45}},
        {"LPUT16 -2", [](unsigned char *b) { LPUT16(b, -2); }, {0xFF, 0xFE}},
        {"LPUT24 0x7abcdef", [](unsigned char *b) { LPUT24(b, 0x7abcdef); }, {0xAB, 0xCD, 0xEF}},
        {"LPUT32 0x01020304", [](unsigned char *b) { LPUT32(b, 0x01020304); }, {1, 2, 3, 4}},
        {"LPUT32 -1", [](unsigned char *b) { LPUT32(b, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"LPUT_PTR", [](unsigned char *b) { LPUT_PTR(b, 0x0a0b0c0d); }, {0x0A, 0x0B, 0x0C, 0x0D}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(written(c.expected.size(), c.put), with_guard(c.expected)) << c.name;
}

// Each 32-bit half is big-endian, but the low half comes first, so this is not a plain big-endian
// 64-bit number. For 2^32 + 2 the low word 2 fills the first four bytes and the high word 1 the
// last four.
TEST(ByteOrderPut, SixtyFourBitFormPutsTheLowWordFirst) {
    const int64_t high1_low2 = (int64_t{1} << 32) | 2;
    EXPECT_EQ(written(8, [&](unsigned char *b) { LPUT64(b, high1_low2); }),
              with_guard({0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(written(8, [](unsigned char *b) { LPUT64(b, -2); }),
              with_guard({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));

    const unsigned char stored[] = {0, 0, 0, 2, 0, 0, 0, 1};
    EXPECT_EQ(LGET64(stored), high1_low2);
    // The last value has the low word 0x9abcdef0 with its top bit set. A reader that sign-extended
    // this word would spoil the high half.
    for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{0x123456789abcdef0}}) {
        unsigned char buf[8];
        LPUT64(buf, v);
        EXPECT_EQ(LGET64(buf), v);
    }
}

// Tag 0x01 is followed by four bytes and tag 0x10 by eight, the latter in the low-word-first order
// of LPUT64. 2147483647 still takes the short form and 2147483648 the long one. -1 takes the long
// form as well, although it would fit a signed 32-bit field.
TEST(ByteOrderPut, TaggedIntegerPicksItsWidthAtBit31) {
    struct Case {
        int64_t value;
        int size;
        Bytes expected;
    };
    const Case cases[] = {
        {0, 5, {0x01, 0, 0, 0, 0}},
        {2147483647, 5, {0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
        {2147483648, 9, {0x10, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-1, 9, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {int64_t{1} << 32, 9, {0x10, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        int result = 0;
        // The returned size includes the tag byte, hence 5 or 9, and a caller can advance its
        // write position by it.
        Bytes got = written(c.expected.size(), [&](unsigned char *b) { result = LPUT_INTEGER(b, c.value); });
        EXPECT_EQ(result, c.size) << c.value;
        EXPECT_EQ(got, with_guard(c.expected)) << c.value;
    }
}

// An identifier has ten bits: the top two go into bits 7 and 6 of the first byte, above the tag
// value 5, and the low eight into the second. For 683 = 0x2AB that is 2 * 64 + 5 = 0x85, then
// 0xAB. Bit 10 is lost, so 1024 is stored like 0.
TEST(ByteOrderPut, ListHeaderAndIdentifierForms) {
    EXPECT_EQ(written(3, [](unsigned char *b) { LPUT_LIST(b, 300); }), with_guard({0x03, 0x01, 0x2C}));
    EXPECT_EQ(written(3, [](unsigned char *b) { LPUT_LIST(b, 0x1ffff); }), with_guard({0x03, 0xFF, 0xFF}));
    EXPECT_EQ(written(2, [](unsigned char *b) { LPUT_ID(b, 683); }), with_guard({0x85, 0xAB}));
    EXPECT_EQ(written(2, [](unsigned char *b) { LPUT_ID(b, 1024); }), with_guard({0x05, 0x00}));
    EXPECT_EQ(written(2, [](unsigned char *b) { LPUT_ID(b, 1023); }), with_guard({0xC5, 0xFF}));

    const unsigned char list[] = {0x03, 0x01, 0x2C};
    EXPECT_EQ(LGET_LIST(list), 300);
    // The reader skips the first byte without checking it and treats the length as unsigned, so FF
    // FE is 65534 and not -2.
    const unsigned char untagged_list[] = {0x77, 0xFF, 0xFE};
    EXPECT_EQ(LGET_LIST(untagged_list), 65534);

    for (int id : {0, 1, 255, 256, 683, 1023}) {
        unsigned char buf[2];
        LPUT_ID(buf, id);
        EXPECT_EQ(LGET_ID(buf), id);
    }
    // 0xBF has the top bits 10, so the result is 2 * 256 + 1 = 0x201 whatever the other six bits
    // hold.
    const unsigned char foreign_tag[] = {0xBF, 0x01};  // tag bits are not examined
    EXPECT_EQ(LGET_ID(foreign_tag), 0x201);
}

// Unlike the integer forms, a double is stored in host byte order, so the expected bytes hold on
// little-endian hosts only.
TEST(ByteOrderPut, FloatFormIsTheHostRepresentation) {
    ASSERT_EQ(std::endian::native, std::endian::little) << "the supported hosts are little-endian";
    EXPECT_EQ(written(8, [](unsigned char *b) { LPUT_FLOAT(b, 1.0); }),
              with_guard({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    for (double v : {1.0, -0.0, 3.141592653589793, 1e300}) {
        unsigned char buf[8];
        LPUT_FLOAT(buf, v);
        double back = 0;
        LGET_FLOAT(buf, &back);
        // Compares bytes instead of values, because -0.0 == 0.0 would hide a lost sign.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << v;
    }
}

// Bytes of 0xFF have the sign bit set, so a reader that widened through a signed type would give a
// different value here.
TEST(ByteOrderGet, ReadersZeroExtend) {
    const unsigned char ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(LGET16(ff), 65535u);
    EXPECT_EQ(LGET24(ff), 16777215u);
    EXPECT_EQ(LGET32(ff), 4294967295u);
    EXPECT_EQ(LGET_PTR(ff), 4294967295u);
    EXPECT_EQ(LGET_OBJECT(ff), 4294967295u);

    const unsigned char seq[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(LGET16(seq), 0x1234u);
    EXPECT_EQ(LGET24(seq), 0x123456u);
    EXPECT_EQ(LGET32(seq), 0x12345678u);
}

// The highest offset is 7 and the widest write 8 bytes, which ends at 15 within the 16-byte
// buffer. The offsets cover each alignment within eight bytes.
TEST(ByteOrderGet, ReadersWorkAtUnalignedPositions) {
    unsigned char buf[16] = {};
    for (int offset = 0; offset < 8; ++offset) {
        LPUT32(buf + offset, static_cast<int>(0xCAFEBABEu));
        EXPECT_EQ(LGET32(buf + offset), 0xCAFEBABEu) << offset;
        LPUT64(buf + offset, INT64_C(-81985529216486896));
        EXPECT_EQ(LGET64(buf + offset), INT64_C(-81985529216486896)) << offset;
    }
}

TEST(ByteOrderWords, WordSwapsReverseTheBytes) {
    EXPECT_EQ(WGET16(0x1234), 0x3412);
    // The low half 0xff80 becomes 0x80ff. Returned through a signed 16-bit type it would compare
    // as a negative number.
    EXPECT_EQ(WGET16(0x7ff80), 0x80ff);  // only the low 16 bits, never negative

    // Going through memory with memcpy keeps this check independent of the host's byte order: a
    // swap reverses the four bytes on either kind.
    const unsigned char in_memory[] = {0x11, 0x22, 0x33, 0x44};
    uint32_t word;
    std::memcpy(&word, in_memory, 4);
    const uint32_t swapped = WGET32(static_cast<int>(word));
    unsigned char out[4];
    std::memcpy(out, &swapped, 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x44, 0x33, 0x22, 0x11}));

    // On a little-endian host the swap turns a host word into its big-endian layout.
    uint32_t as_big_endian = WGET32(0x01020304);
    unsigned char layout[4];
    std::memcpy(layout, &as_big_endian, 4);
    EXPECT_EQ(LGET32(layout), 0x01020304u);
}

// A count of zero or below changes nothing, and the third word shows that the swap stops at the
// count.
TEST(ByteOrderWords, SwapWordsTouchesExactlyCountWords) {
    uint32_t words[3] = {0x11223344, 0xAABBCCDD, 0x01020304};
    swap_words(words, 0);
    EXPECT_EQ(words[0], 0x11223344u);
    swap_words(words, -5);
    EXPECT_EQ(words[0], 0x11223344u);
    swap_words(words, 2);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);
    EXPECT_EQ(words[2], 0x01020304u);
}

}  // namespace
