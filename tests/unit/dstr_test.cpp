/*
 * Checks the growable byte string dstr through its buffer, length and capacity after each kind of
 * operation. The rule behind most numbers here is that an append grows the block as soon as dl_len
 * plus its own k reaches dl_size, not only when it passes it, and then by an amount of its own.
 * One table of appends drives both the test of normal growth and the test of refused growth.
 * Refusals are forced through chk_test_fail_after, whose setting outlasts the call and is
 * therefore put back to -1 before normal work goes on.
 */
#include "lib/string/dstr.hpp"

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kv;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies exactly dl_len bytes as unsigned values, so 0xFF compares as 255 whatever the sign of
// char. A released string, with a null buffer and length 0, gives an empty vector.
Bytes content(const dstr &d) {
    const auto *p = reinterpret_cast<const unsigned char *>(d.dl_buf);
    return Bytes(p, p + d.dl_len);
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A string that releases its buffer at the end of the test.
struct Dstr : dstr {
    // The null start lets the destructor run even if a test never initialises the string. A test
    // may also free it by hand, since a second dstr_free does nothing.
    Dstr() : dstr{nullptr, 0, 0} {}
    ~Dstr() { dstr_free(this); }
    // A copy would share dl_buf, and both destructors would release the same block.
    Dstr(const Dstr &) = delete;
    Dstr &operator=(const Dstr &) = delete;
};

// Fills d up to `len` bytes of a known pattern without any growth.
void fill_to(dstr *d, int32_t len) {
    // The length is set before the bytes are written, and len must not exceed the capacity, or
    // dstr_set_size stops the process.
    dstr_set_size(d, len);
    for (int32_t i = 0; i < len; ++i) d->dl_buf[i] = static_cast<char>('A' + i % 26);
}

// Runs one allocation that is meant to be refused, swallowing the allocator's line.
std::string refused(const std::function<void()> &operation) {
    testing::internal::CaptureStdout();
    // The argument is the number of allocations that still succeed, so 0 refuses the very next
    // one; -1 ends the refusals. The output capture must be closed here as well, because
    // GoogleTest allows only one capture of stdout at a time.
    chk_test_fail_after(0);
    operation();
    chk_test_fail_after(-1);
    return testing::internal::GetCapturedStdout();
}

TEST(DstrAppend, AddCharGrowsWhenTheNextByteWouldFillTheBlock) {
    Dstr d;
    dstr_init(&d, 4);
    EXPECT_EQ(d.dl_size, 4);
    EXPECT_EQ(d.dl_len, 0);
    // The fourth append finds 3 bytes used, and 3 + 1 reaches 4, so the block grows by 64 to 68
    // although the byte would still have fitted.
    const int32_t expected_sizes[] = {4, 4, 4, 68};
    for (int i = 0; i < 4; ++i) {
        dstr_add_char(&d, 'w' + i);
        EXPECT_EQ(d.dl_size, expected_sizes[i]) << "after append " << i + 1;
    }
    EXPECT_EQ(content(d), bytes_of("wxyz"));
}

TEST(DstrAppend, SetupAdoptsAFullBlockAndInt64FillsItsExactGrowth) {
    Dstr d;
    auto *block = static_cast<char *>(chk_alloc(10));
    std::memcpy(block, "0123456789", 10);
    // The string takes over the block with all 10 bytes counted as used; the destructor of d
    // releases it, so the test doesn't.
    dstr_setup(&d, block, 10);
    EXPECT_EQ(d.dl_size, 10);
    EXPECT_EQ(d.dl_len, 10);
    // The low 32-bit half goes first, each half with its high byte first: 2 and then 1. The growth
    // is just the 8 bytes needed, so 10 becomes 18 and the block ends up completely full.
    dstr_add_int64(&d, (int64_t{1} << 32) | 2);
    EXPECT_EQ(d.dl_size, 18);
    EXPECT_EQ(d.dl_len, 18);
    Bytes expected = bytes_of("0123456789");
    for (unsigned char b : {0, 0, 0, 2, 0, 0, 0, 1}) expected.push_back(b);
    EXPECT_EQ(content(d), expected);
}

TEST(DstrAppend, AddMemAddsATenthOfTheCapacityToItsStep) {
    const std::string hundred(100, 'm');
    Dstr mem, str;
    dstr_init(&mem, 50);
    dstr_add_mem(&mem, hundred.data(), 100);
    // dstr_add_mem adds a tenth of the old capacity, here 5, to the 100 bytes and the fixed 64,
    // giving 219. dstr_add_string leaves the tenth out and reaches 214.
    EXPECT_EQ(mem.dl_size, 50 + 100 + 5 + 64);
    EXPECT_EQ(content(mem), bytes_of(hundred));

    dstr_init(&str, 50);
    dstr_add_string(&str, hundred.data(), 100);
    EXPECT_EQ(str.dl_size, 50 + 100 + 64);
    EXPECT_EQ(content(str), bytes_of(hundred));
}

// Every append with its bytes, its k and its growth amount. Each case runs on
// a block of capacity 40 filled to 40 - k - 1 bytes (no growth) and to 40 - k
// bytes (growth by exactly the amount).
struct AppendCase {
    const char *name;
    std::function<void(dstr *)> append;
    Bytes bytes;
    // Bytes the append counts when it decides whether to grow. This can differ from what it
    // writes: add_null writes one byte but counts two.
    int32_t k;
    // Added to the old capacity when the block grows; 69 for a five-byte string is 5 + 64.
    int32_t growth;
};

const std::vector<AppendCase> &append_cases() {
    // Multi-byte integers are stored high byte first, 64-bit ones with the low half first, while
    // the double keeps its low byte first. The small form of add_int ends at 127 on both sides, so
    // -128 already takes five bytes. add_integer sends -1 to the nine-byte form, unlike add_int.
    // The id 683 is 5 * 128 + 43, and each seven-bit part gets its top bit set: 0x85, 0xAB.
    static const std::vector<AppendCase> cases = {
        {"add_char", [](dstr *d) { dstr_add_char(d, 0x1A5); }, {0xA5}, 1, 64},
        {"add_nchar 3", [](dstr *d) { dstr_add_nchar(d, 'z', 3); }, {'z', 'z', 'z'}, 3, 67},
        {"add_nchar 0", [](dstr *d) { dstr_add_nchar(d, 'z', 0); }, {}, 0, 64},
        {"add_mem 5", [](dstr *d) { dstr_add_mem(d, "hello", 5); }, bytes_of("hello"), 5, 5 + 4 + 64},
        {"add_string 5", [](dstr *d) { dstr_add_string(d, "hello", 5); }, bytes_of("hello"), 5, 69},
        {"reserve_zero 3", [](dstr *d) { dstr_reserve_zero(d, 3); }, {0, 0, 0}, 3, 67},
        {"terminate", [](dstr *d) { dstr_terminate(d); }, {0}, 1, 8},
        {"add_null", [](dstr *d) { dstr_add_null(d); }, {4}, 2, 8},
        {"add_int 127", [](dstr *d) { dstr_add_int(d, 127); }, {14, 127}, 2, 66},
        {"add_int -127", [](dstr *d) { dstr_add_int(d, -127); }, {14, 129}, 2, 66},
        {"add_int 128", [](dstr *d) { dstr_add_int(d, 128); }, {1, 0, 0, 0, 128}, 5, 69},
        {"add_int -128", [](dstr *d) { dstr_add_int(d, -128); }, {1, 0xFF, 0xFF, 0xFF, 0x80}, 5, 69},
        {"add_integer 5", [](dstr *d) { dstr_add_integer(d, 5); }, {14, 5}, 2, 66},
        {"add_integer 2147483647", [](dstr *d) { dstr_add_integer(d, 2147483647); },
         {1, 0x7F, 0xFF, 0xFF, 0xFF}, 5, 69},
        {"add_integer 2147483648", [](dstr *d) { dstr_add_integer(d, 2147483648); },
         {16, 0x80, 0, 0, 0, 0, 0, 0, 0}, 9, 9},
        {"add_integer -1", [](dstr *d) { dstr_add_integer(d, -1); },
         {16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 9, 9},
        {"add_int16", [](dstr *d) { dstr_add_int16(d, 0x12345); }, {0x23, 0x45}, 2, 64},
        {"add_int24", [](dstr *d) { dstr_add_int24(d, 0x123456); }, {0x12, 0x34, 0x56}, 3, 64},
        {"add_int32", [](dstr *d) { dstr_add_int32(d, -2); }, {0xFF, 0xFF, 0xFF, 0xFE}, 4, 64},
        {"add_int64", [](dstr *d) { dstr_add_int64(d, 0x0102030405060708); }, {5, 6, 7, 8, 1, 2, 3, 4}, 8, 8},
        {"add_float", [](dstr *d) { dstr_add_float(d, 1.0); }, {10, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 9, 73},
        {"add_ptr", [](dstr *d) { dstr_add_ptr(d, 7, 0xDEADBEEF); }, {7, 0xDE, 0xAD, 0xBE, 0xEF}, 5, 64},
        {"add_id", [](dstr *d) { dstr_add_id(d, 683); }, {0x85, 0xAB}, 2, 64},
    };
    return cases;
}

TEST(DstrAppend, EachAppendWritesItsBytesAndGrowsByItsOwnStep) {
    constexpr int32_t capacity = 40;
    for (const auto &c : append_cases()) {
        for (int32_t used : {capacity - c.k - 1, capacity - c.k}) {
            Dstr d;
            dstr_init(&d, capacity);
            fill_to(&d, used);
            const Bytes before = content(d);
            c.append(&d);
            // For add_int64, k is 8: from 31 bytes the result is 39 and the capacity stays 40,
            // from 32 it would be 40 and the block grows to 48. With a k of 0 even an append of
            // nothing grows a full block.
            const int32_t expected_size = used == capacity - c.k ? capacity + c.growth : capacity;
            EXPECT_EQ(d.dl_size, expected_size) << c.name << " on " << used << " bytes";
            Bytes expected = before;
            expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
            EXPECT_EQ(content(d), expected) << c.name << " on " << used << " bytes";
            EXPECT_LE(d.dl_len, d.dl_size) << c.name;
        }
    }
}

TEST(DstrAppend, ReserveCountsUndefinedBytes) {
    Dstr d;
    dstr_init(&d, 10);
    dstr_add_char(&d, 'a');
    dstr_reserve(&d, 9);
    // 1 + 9 reaches 10, so the block grows to 83. The reserved bytes have no defined value, which
    // is why only the first byte is compared.
    EXPECT_EQ(d.dl_len, 10);
    EXPECT_EQ(d.dl_size, 10 + 9 + 64);
    EXPECT_EQ(d.dl_buf[0], 'a');
}

TEST(DstrAppend, NegativeCountsAppendNothing) {
    Dstr d;
    dstr_init(&d, 8);
    dstr_add_char(&d, 'x');
    dstr_add_nchar(&d, 'y', -3);
    dstr_add_mem(&d, "abc", -1);
    dstr_add_string(&d, "abc", -1);
    dstr_reserve(&d, -2);
    dstr_reserve_zero(&d, -2);
    dstr_add_cstring(&d, "abc", -1);
    EXPECT_EQ(content(d), bytes_of("x"));
    // The unchanged capacity shows that a negative count is turned away before any growth.
    EXPECT_EQ(d.dl_size, 8);
}

TEST(DstrCstring, RendersBytesAsInsideAQuotedLiteral) {
    struct Case {
        std::string source;
        std::string rendered;
    };
    // The first source needs its explicit length of 6, since the embedded zero would otherwise end
    // it. Zero becomes three octal digits, other bytes without a short escape become two hex
    // digits; the vertical tab 0x0b is among those.
    const Case cases[] = {
        {std::string("a\"\n\0\xC8\x7F", 6), "a\\\"\\n\\000\\xc8\x7F"},
        {"\t\r\f\b\\", "\\t\\r\\f\\b\\\\"},
        {"\x01\x1f\x0b\xff", "\\x01\\x1f\\x0b\\xff"},
        // 0x7F is the last byte kept as it is, 0x80 the first escaped one.
        {"\x7F\x80", "\x7F\\x80"},
        {" ~plain text~ ", " ~plain text~ "},
        {"", ""},
    };
    for (const auto &c : cases) {
        Dstr d;
        dstr_init(&d, 4);
        dstr_add_cstring(&d, c.source.data(), static_cast<int32_t>(c.source.size()));
        EXPECT_EQ(content(d), bytes_of(c.rendered)) << c.rendered;
    }

    Dstr fourteen;
    dstr_init(&fourteen, 4);
    const unsigned char source[] = {'a', '"', '\n', 0, 200, 127};
    dstr_add_cstring(&fourteen, source, 6);
    // The six pieces take 1 + 2 + 2 + 4 + 4 + 1 bytes.
    EXPECT_EQ(fourteen.dl_len, 14);
}

TEST(DstrCstring, GrowsPieceByPieceThroughTheCharAndMemSteps) {
    Dstr d;
    dstr_init(&d, 100);
    fill_to(&d, 96);
    // "\000" goes in through dstr_add_mem: 96 + 4 reaches 100, so the step is
    // 4 + 100/10 + 64.
    dstr_add_cstring(&d, "\0", 1);
    EXPECT_EQ(d.dl_size, 100 + 4 + 10 + 64);

    Dstr e;
    dstr_init(&e, 100);
    fill_to(&e, 98);
    // "\n" goes in as two single bytes; the second one grows by 64.
    dstr_add_cstring(&e, "\n", 1);
    // The backslash brings the length to 99, still below 100; the 'n' would make it 100 and
    // triggers the growth.
    EXPECT_EQ(e.dl_size, 164);
    EXPECT_EQ(e.dl_buf[98], '\\');
    EXPECT_EQ(e.dl_buf[99], 'n');
}

TEST(DstrLifecycle, ZinitGivesZeroedBlockAndFreeKeepsTheCapacity) {
    Dstr d;
    dstr_zinit(&d, 32);
    EXPECT_EQ(d.dl_size, 32);
    EXPECT_EQ(d.dl_len, 0);
    EXPECT_EQ(Bytes(d.dl_buf, d.dl_buf + 32), Bytes(32, 0));

    dstr_add_mem(&d, "abc", 3);
    dstr_free(&d);
    EXPECT_EQ(d.dl_buf, nullptr);
    EXPECT_EQ(d.dl_len, 0);
    // The capacity survives the release, so dl_size alone doesn't tell whether a block exists;
    // dl_buf has to be checked too.
    EXPECT_EQ(d.dl_size, 32);
    dstr_free(&d);  // a second release is harmless
    EXPECT_EQ(d.dl_buf, nullptr);
}

TEST(DstrLifecycle, AppendAfterFreeTakesANewBlockInsteadOfWritingThroughNull) {
    Dstr d;
    dstr_init(&d, 32);
    dstr_free(&d);
    dstr_add_char(&d, 'q');
    ASSERT_NE(d.dl_buf, nullptr);
    // 0 + 1 is far below the kept capacity of 32, so the null buffer alone must trigger the
    // allocation. The usual step of 64 is still added to the 32.
    EXPECT_EQ(d.dl_size, 32 + 64);
    EXPECT_EQ(content(d), bytes_of("q"));
}

TEST(DstrLifecycle, KeepingTheBufferInsteadOfFreeing) {
    // A plain dstr has no destructor that frees the block, so the buffer can be handed on to
    // chk_string. The terminator must go in first, because appends of text add none.
    dstr d;
    dstr_init(&d, 2);
    dstr_add_string(&d, "kept", 4);
    dstr_terminate(&d);
    chk_string kept(d.dl_buf);
    EXPECT_STREQ(kept.get(), "kept");
}

TEST(DstrEdit, ClearAndRemove) {
    Dstr d;
    dstr_init(&d, 16);
    dstr_add_mem(&d, "abcde", 5);
    // Removal takes bytes from the front. Zero and negative counts change nothing, and a count at
    // or above the length empties the string.
    dstr_remove(&d, 0);
    EXPECT_EQ(content(d), bytes_of("abcde"));
    dstr_remove(&d, -4);
    EXPECT_EQ(content(d), bytes_of("abcde"));
    dstr_remove(&d, 2);
    EXPECT_EQ(content(d), bytes_of("cde"));
    dstr_remove(&d, 3);
    EXPECT_EQ(d.dl_len, 0);
    dstr_add_mem(&d, "xy", 2);
    dstr_remove(&d, 10);
    EXPECT_EQ(d.dl_len, 0);
    dstr_add_mem(&d, "xy", 2);
    dstr_clear(&d);
    EXPECT_EQ(d.dl_len, 0);
    EXPECT_EQ(d.dl_size, 16);
}

TEST(DstrEdit, SetSpaceKeepsContentOnlyWhenTheCapacityStays) {
    Dstr d;
    dstr_init(&d, 16);
    dstr_add_mem(&d, "abc", 3);
    dstr_set_space(&d, 16);
    EXPECT_EQ(content(d), bytes_of("abc"));

    // Any change of capacity, up or down, drops the content. Even a capacity of 0 leaves a
    // non-null buffer.
    for (int32_t space : {4, 200, 0}) {
        dstr_add_mem(&d, "abc", 3);
        dstr_set_space(&d, space);
        EXPECT_EQ(d.dl_size, space);
        EXPECT_EQ(d.dl_len, 0);
        ASSERT_NE(d.dl_buf, nullptr);
    }
    dstr_add_char(&d, 'z');  // an empty capacity still grows normally
    EXPECT_EQ(content(d), bytes_of("z"));
    EXPECT_EQ(d.dl_size, 64);
}

TEST(DstrEdit, ResizeOnlyGrowsAndZeroesTheNewTail) {
    Dstr d;
    dstr_init(&d, 4);
    // The whole block is marked, including byte 3, which lies beyond the length of 3 set next.
    // That byte must survive the resize: zeroing starts at the old capacity, not at the old
    // length.
    std::memset(d.dl_buf, 'x', 4);
    dstr_set_size(&d, 3);
    dstr_resize(&d, 2);
    EXPECT_EQ(d.dl_size, 4);
    dstr_resize(&d, 12);
    EXPECT_EQ(d.dl_size, 12);
    EXPECT_EQ(d.dl_len, 3);
    EXPECT_EQ(Bytes(d.dl_buf, d.dl_buf + 12), (Bytes{'x', 'x', 'x', 'x', 0, 0, 0, 0, 0, 0, 0, 0}));

    dstr_free(&d);
    // The kept capacity is 12, so a request for 8 allocates nothing even though there is no
    // buffer. The request for 20 then yields a block that is zero throughout.
    dstr_resize(&d, 8);  // below the kept capacity: nothing happens
    EXPECT_EQ(d.dl_buf, nullptr);
    dstr_resize(&d, 20);
    ASSERT_NE(d.dl_buf, nullptr);
    EXPECT_EQ(d.dl_size, 20);
    EXPECT_EQ(Bytes(d.dl_buf, d.dl_buf + 20), Bytes(20, 0));
}

TEST(DstrEdit, SizeSetsTheLengthOnlyWhenItGrows) {
    Dstr d;
    dstr_init(&d, 8);
    dstr_add_mem(&d, "ab", 2);
    dstr_size(&d, 6);
    EXPECT_EQ(d.dl_len, 2) << "capacity already reaches the size";
    EXPECT_EQ(d.dl_size, 8);
    dstr_size(&d, 30);
    EXPECT_EQ(d.dl_size, 30);
    EXPECT_EQ(d.dl_len, 30);
    EXPECT_EQ(d.dl_buf[0], 'a');
    EXPECT_EQ(d.dl_buf[29], 0);
}

TEST(DstrEdit, SetSizeWithinCapacity) {
    Dstr d;
    dstr_init(&d, 8);
    dstr_set_size(&d, 8);
    EXPECT_EQ(d.dl_len, 8);
    dstr_set_size(&d, 1);
    EXPECT_EQ(d.dl_len, 1);
}

TEST(DstrEditDeathTest, SetSizeBeyondCapacityStopsTheProcess) {
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // in a plain fork. The expected text is the failed condition itself, so rewording that check
    // breaks this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dstr d;
            dstr_init(&d, 8);
            dstr_set_size(&d, 9);
        },
        "size <= dstr->dl_size");
}

TEST(DstrRefusedGrowth, AppendIsDroppedAndFieldsStayConsistent) {
    for (const auto &c : append_cases()) {
        // An append of nothing has no bytes whose loss could be seen.
        if (c.bytes.empty()) continue;
        Dstr d;
        dstr_init(&d, 40);
        // At 40 - k bytes the append has to grow, so the refusal is certain to strike.
        fill_to(&d, 40 - c.k);
        const Bytes before = content(d);
        const char *old_buf = d.dl_buf;
        const std::string line = refused([&] { c.append(&d); });
        EXPECT_NE(line.find("CHK_ALLOC: Failed to reallocate memory."), std::string::npos) << c.name;
        EXPECT_EQ(d.dl_buf, old_buf) << c.name;
        EXPECT_EQ(d.dl_size, 40) << c.name;
        EXPECT_EQ(content(d), before) << c.name;

        c.append(&d);  // the next attempt grows normally
        EXPECT_EQ(d.dl_size, 40 + c.growth) << c.name;
        EXPECT_EQ(d.dl_len, 40 - c.k + static_cast<int32_t>(c.bytes.size())) << c.name;
    }
}

TEST(DstrRefusedGrowth, AddCharReportsTheWantedSize) {
    Dstr d;
    dstr_init(&d, 4);
    dstr_add_mem(&d, "abc", 3);
    EXPECT_EQ(refused([&] { dstr_add_char(&d, 'd'); }),
              "CHK_ALLOC: Failed to reallocate memory. Wanted 0x44 bytes\n");
    EXPECT_EQ(d.dl_size, 4);
    EXPECT_EQ(content(d), bytes_of("abc"));
}

TEST(DstrRefusedGrowth, CstringRefusedPartWayLeavesNoHalfRendering) {
    Dstr d;
    dstr_init(&d, 2);
    dstr_add_char(&d, '>');
    const std::string source = std::string(70, 'a') + "\n";
    testing::internal::CaptureStdout();
    chk_test_fail_after(1);  // the first growth (to 66) goes through, the second is refused
    dstr_add_cstring(&d, source.data(), static_cast<int32_t>(source.size()));
    chk_test_fail_after(-1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.dl_size, 66);
    // After the growth to 66, 64 of the 'a' bytes fit behind the '>', and the next one needs the
    // refused growth. The bytes already rendered are taken back, but the larger block stays.
    EXPECT_EQ(content(d), bytes_of(">"));
}

TEST(DstrRefusedGrowth, RefusedFirstBlockLeavesAnEmptyUsableString) {
    for (bool zeroed : {false, true}) {
        Dstr d;
        // The captured line is not needed here. What counts is that both ways of starting leave
        // capacity 0, not 16, so the next append sees that it must allocate.
        refused([&] { zeroed ? dstr_zinit(&d, 16) : dstr_init(&d, 16); });
        EXPECT_EQ(d.dl_buf, nullptr);
        EXPECT_EQ(d.dl_size, 0);
        EXPECT_EQ(d.dl_len, 0);
        dstr_add_string(&d, "ok", 2);
        EXPECT_EQ(content(d), bytes_of("ok"));
    }
}

TEST(DstrRefusedGrowth, SizeOperationsLeaveTheStringAsItWas) {
    Dstr d;
    dstr_init(&d, 8);
    dstr_add_mem(&d, "abc", 3);
    const char *old_buf = d.dl_buf;
    // A successful dstr_set_space would drop the content; when refused it must keep the old block
    // and its bytes, like the three growing calls after it.
    refused([&] { dstr_set_space(&d, 100); });
    refused([&] { dstr_resize(&d, 100); });
    refused([&] { dstr_size(&d, 100); });
    refused([&] { dstr_reserve(&d, 100); });
    EXPECT_EQ(d.dl_buf, old_buf);
    EXPECT_EQ(d.dl_size, 8);
    EXPECT_EQ(content(d), bytes_of("abc"));
}

}  // namespace
