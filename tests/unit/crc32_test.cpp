/*
 * Tests the table-driven CRC-32 in its one-shot, running and byte-mapped forms against known
 * values and a slow bitwise reference. The one-shot call starts afresh, while the running form
 * keeps its state in a global register that a null pointer resets or crc32_set loads. The lookup
 * table is global too and is filled on demand, so one test clears it before each entry point.
 * Tests of the running form set or reset the register first and do not rely on what an earlier
 * test left there.
 */
#include "lib/crc/crc32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace kv;

namespace {

// Bit-at-a-time CRC straight from the definition of the parameter set, with no
// tables, as an independent yardstick for the table-driven code.
// Element k is the CRC of the first k bytes.
std::vector<uint32_t> reference_prefix_crcs(const unsigned char *p, size_t len) {
    // The empty prefix has CRC 0, since the starting register is all ones and the result is its
    // complement. The vector therefore has len + 1 elements.
    std::vector<uint32_t> crcs{0};
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        // The byte enters at the top of the register and bits are shifted out to the left, most
        // significant bit first. The more common reflected CRC-32 works the other way round and
        // gives different values.
        reg ^= uint32_t{p[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        // Stores the complement but leaves the register itself alone, so the next byte continues
        // from the uncomplemented state.
        crcs.push_back(~reg);
    }
    return crcs;
}

uint32_t crc_of(const std::string &text) { return crc32(text.data(), static_cast<int32_t>(text.size())); }

// The fixed seed gives the same bytes on each run, so a failing offset or length can be
// reproduced.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(n);
    for (auto &b : bytes) b = static_cast<unsigned char>(gen());
    return bytes;
}

// Puts the table back into its unfilled state. The code under test must recognise this from the
// table's contents; a separate "already filled" flag would leave the zeros in use.
void forget_table() { std::memset(crc32_table, 0, sizeof crc32_table); }

// For a single zero byte the register FFFFFFFF selects entry 255, B1F740B4. Combined with the
// shifted register FFFFFF00 this gives 4E08BFB4, whose complement is the expected B1F7404B.
TEST(Crc32, KnownCheckValues) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xFC891918u},
        {"abc", 0x648CBB73u},
        {"", 0},
        {std::string(1, '\0'), 0xB1F7404Bu},
        {"The quick brown fox jumps over the lazy dog", 0x459DEE61u},
        {std::string(32, '\xff'), 0xD0D536FFu},
    };
    for (const auto &c : cases) EXPECT_EQ(crc_of(c.text), c.crc) << c.text;
    // A negative length counts as empty input and must not be turned into a huge unsigned size.
    EXPECT_EQ(crc32("abc", -3), 0u);
}

// Entry i is what eight shift steps make of i in the top byte. For i = 1 the bit reaches the top
// after seven steps and the eighth replaces it with the polynomial, so entry 1 is the polynomial
// itself.
TEST(Crc32, TableMatchesTheBitwiseDefinition) {
    init_crc32();
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x04C11DB7u);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
        ASSERT_EQ(crc32_table[i], reg) << i;
    }
}

// Each call starts from a cleared table, so an entry point that forgot to fill it would compute
// with zeros. Entries 1 and 255 are checked because entry 0 is zero even in a filled table.
TEST(Crc32, EveryEntryPointFillsAnEmptyTableBeforeTheFirstStep) {
    struct Case {
        const char *name;
        uint32_t (*call)();
    };
    const Case cases[] = {
        {"crc32", [] { return crc32("123456789", 9); }},
        {"crc32_monocase",
         [] {
             unsigned char identity[256];
             for (int i = 0; i < 256; ++i) identity[i] = static_cast<unsigned char>(i);
             return crc32_monocase(identity, "123456789", 9);
         }},
        {"crc32_accum",
         [] {
             crc32_accum(nullptr, 0);
             return crc32_accum("123456789", 9);
         }},
    };
    for (const auto &c : cases) {
        forget_table();
        EXPECT_EQ(c.call(), 0xFC891918u) << c.name;
        EXPECT_EQ(crc32_table[1], 0x04C11DB7u) << c.name;
        EXPECT_EQ(crc32_table[255], 0xB1F740B4u) << c.name;
    }
    forget_table();
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32_table[1], 0x04C11DB7u) << "an empty call fills the table too";
}

// The largest offset plus the longest length is 7 + 256 = 263, within the 264 bytes. The prefix
// CRCs give the expected value for all lengths of an offset in a single slow pass.
TEST(Crc32, OneShotAgreesWithTheDefinitionAtEveryLengthAndAlignment) {
    const auto data = random_bytes(256 + 8, 7);
    for (size_t offset = 0; offset < 8; ++offset) {
        const auto expected = reference_prefix_crcs(data.data() + offset, 256);
        for (size_t len = 0; len <= 256; ++len)
            ASSERT_EQ(crc32(data.data() + offset, static_cast<int32_t>(len)), expected[len])
                << "offset " << offset << " length " << len;
    }
}

// The register holds the uncomplemented state and the return value is its complement, so a reset
// stores all ones and returns 0.
TEST(Crc32Accum, NullPointerResetsTheRunningRegister) {
    crc32_set(0x12345678u);
    EXPECT_EQ(crc32_accum(nullptr, 0), 0u);
    EXPECT_EQ(crc32_running, 0xFFFFFFFFu);
}

// Each call returns the finished CRC of the bytes so far, yet the next call can still continue,
// because the complement is applied only to the returned value.
TEST(Crc32Accum, SmallPiecesOfAbcGiveTheOneShotValue) {
    crc32_accum(nullptr, 0);
    EXPECT_EQ(crc32_accum("abc", 3), 0x648CBB73u);

    crc32_accum(nullptr, 0);
    EXPECT_EQ(crc32_accum("a", 1), crc_of("a"));
    EXPECT_EQ(crc32_accum("bc", 2), 0x648CBB73u);
    EXPECT_EQ(crc32_accum("xyz", 0), 0x648CBB73u) << "an empty piece changes nothing";
    // A negative count is treated like an empty piece. Only a null pointer resets the register.
    EXPECT_EQ(crc32_accum("xyz", -1), 0x648CBB73u);
}

TEST(Crc32Accum, AnySplitIntoPiecesGivesTheOneShotValue) {
    // A few KB, fed from unaligned starts in pieces that straddle the bulk
    // path's block boundaries in every way.
    const auto data = random_bytes(5000, 42);
    // Sizes 1 to 20 and the values around 32, 48, 64, 128 and 1024 place piece ends just before,
    // on and just after round block sizes.
    std::vector<size_t> piece_sizes;
    for (size_t s = 1; s <= 20; ++s) piece_sizes.push_back(s);
    for (size_t s : {31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 4999})
        piece_sizes.push_back(s);

    for (size_t start : {0, 1, 3, 7}) {
        const unsigned char *base = data.data() + start;
        const size_t total = data.size() - start;
        const auto prefix_crcs = reference_prefix_crcs(base, total);
        const uint32_t expected = prefix_crcs[total];
        ASSERT_EQ(crc32(base, static_cast<int32_t>(total)), expected) << start;
        for (size_t piece : piece_sizes) {
            uint32_t running = crc32_accum(nullptr, 0);
            for (size_t done = 0; done < total; done += piece) {
                const size_t n = std::min(piece, total - done);
                running = crc32_accum(base + done, static_cast<int32_t>(n));
                // Checking after each piece shows the first wrong step, not just a wrong total at
                // the end.
                ASSERT_EQ(running, prefix_crcs[done + n])
                    << "start " << start << " piece " << piece << " after " << done + n;
            }
            EXPECT_EQ(running, expected) << "start " << start << " piece " << piece;
        }
    }
}

// Sizes from 0 to 70 change from call to call, so empty pieces may occur in the middle, and a
// short piece may leave the next one at an odd address.
TEST(Crc32Accum, MixedPieceSizesGiveTheOneShotValue) {
    const auto data = random_bytes(4096, 3);
    std::mt19937 gen(11);
    std::uniform_int_distribution<size_t> piece(0, 70);
    crc32_accum(nullptr, 0);
    uint32_t running = 0;
    // The loop advances by n in its body; a piece of size 0 leaves the position unchanged and
    // another size is drawn.
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min(piece(gen), data.size() - done);
        running = crc32_accum(data.data() + done, static_cast<int32_t>(n));
        done += n;
    }
    EXPECT_EQ(running, crc32(data.data(), static_cast<int32_t>(data.size())));
}

// A finished CRC is the complement of the register, so complementing it again restores the state
// to continue from. With split 0 the first CRC is 0 and ~0 is the normal starting register.
TEST(Crc32Set, ContinuesAFinishedChecksum) {
    const auto data = random_bytes(3000, 5);
    const auto whole = crc32(data.data(), 3000);
    for (int32_t split : {0, 1, 15, 16, 17, 1024, 2999}) {
        const uint32_t first = crc32(data.data(), split);
        crc32_set(~first);
        EXPECT_EQ(crc32_running, ~first);
        EXPECT_EQ(crc32_accum(data.data() + split, 3000 - split), whole) << split;
    }
    crc32_set(0xDEADBEEFu);
    EXPECT_EQ(crc32_running, 0xDEADBEEFu) << "stored unchanged";
    // The empty piece leaves the register as it was, so the result is just the complement of the
    // value set.
    EXPECT_EQ(crc32_accum("", 0), ~0xDEADBEEFu);
}

// A one-shot checksum may be taken in the middle of a running one. The mapping table holds only
// zeros here, which does not matter, as only the register is checked.
TEST(Crc32, OneShotLeavesTheRunningRegisterAlone) {
    crc32_set(0x0BADF00Du);
    crc32("123456789", 9);
    const unsigned char identity[256] = {};
    crc32_monocase(identity, "123456789", 9);
    EXPECT_EQ(crc32_running, 0x0BADF00Du);
}

// Each input byte is replaced by its table entry before it enters the CRC. An identity table must
// therefore agree with crc32, and a folding table gives names that differ only in case the same
// checksum.
TEST(Crc32Monocase, SeesTheBytesThroughTheTable) {
    unsigned char identity[256], fold[256], zero[256] = {};
    for (int i = 0; i < 256; ++i) {
        identity[i] = static_cast<unsigned char>(i);
        fold[i] = static_cast<unsigned char>(std::tolower(i));
    }
    const auto data = random_bytes(1000, 9);
    for (int32_t len : {0, 1, 9, 17, 1000})
        EXPECT_EQ(crc32_monocase(identity, data.data(), len), crc32(data.data(), len)) << len;

    const std::string mixed = "Setup.Script-README", upper = "SETUP.SCRIPT-readme", lower = "setup.script-readme";
    // The three spellings have the same length, so this one value serves for all of them.
    const auto len = static_cast<int32_t>(mixed.size());
    EXPECT_EQ(crc32_monocase(fold, mixed.data(), len), crc_of(lower));
    EXPECT_EQ(crc32_monocase(fold, upper.data(), len), crc_of(lower));
    // Shows that case does change the plain CRC, so the two equalities above really come from the
    // folding table.
    EXPECT_NE(crc_of(mixed), crc_of(lower));

    // A table of zeros turns "abc" into three zero bytes. The length is passed explicitly because
    // the literal contains null characters.
    EXPECT_EQ(crc32_monocase(zero, "abc", 3), crc32("\0\0\0", 3));
    EXPECT_EQ(crc32_monocase(identity, "abc", -1), 0u);
}

}  // namespace
