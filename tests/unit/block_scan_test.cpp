/*
 * Checks the search for bzip2's 48-bit block and end-of-stream magics, which can start at any bit,
 * not just on byte boundaries. Most tests plant magics with put_bits and search the buffer through
 * scan_all, comparing positions and kinds. The random test uses a plain read_bits search as its
 * reference. The last test compresses real data with libbz2, cuts the stream at the positions
 * found and decodes each piece separately.
 */
#include "extract/block_scan.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kv::extract::BLOCK_MAGIC;
using kv::extract::END_OF_STREAM_MAGIC;
using kv::extract::magic_candidate;

// Writes `count` bits of value at bit `bit` of bytes (most significant first).
void put_bits(std::vector<unsigned char> &bytes, uint64_t bit, uint64_t value, int count) {
    // For bit 84 the first step touches byte 10 with mask 0x08. Zero bits are cleared as well as
    // ones set, so the value replaces whatever was there. Nothing checks the size: bit + count
    // must stay within the vector.
    for (int i = 0; i < count; ++i) {
        uint64_t at = bit + static_cast<uint64_t>(i);
        unsigned mask = 0x80u >> (at & 7);
        if ((value >> (count - 1 - i)) & 1u)
            bytes[at >> 3] |= static_cast<unsigned char>(mask);
        else
            bytes[at >> 3] &= static_cast<unsigned char>(~mask);
    }
}

std::vector<magic_candidate> scan_all(const std::vector<unsigned char> &bytes) {
    std::vector<magic_candidate> found;
    // With a base of 0 the reported positions are bit offsets in this buffer.
    kv::extract::scan_magics(bytes.data(), bytes.size(), 0, 8 * bytes.size(), 0, found);
    return found;
}

TEST(BlockScan, FindsBothMagicsAtEveryBitPhase) {
    for (uint64_t kind = 0; kind < 2; ++kind)
        for (uint64_t phase = 0; phase < 8; ++phase) {
            std::vector<unsigned char> bytes(64, 0x00);
            const uint64_t at = 8 * 20 + phase;
            put_bits(bytes, at, kind ? END_OF_STREAM_MAGIC : BLOCK_MAGIC, 48);
            auto found = scan_all(bytes);
            ASSERT_EQ(found.size(), 1u) << "kind " << kind << " phase " << phase;
            EXPECT_EQ(found[0].bit, at);
            EXPECT_EQ(found[0].kind, kind ? kv::extract::MAGIC_END_OF_STREAM : kv::extract::MAGIC_BLOCK);
        }
}

TEST(BlockScan, MagicsOnlyWhollyInsideTheBufferAndTheRange) {
    std::vector<unsigned char> bytes(16, 0x00);
    // The end-of-stream magic ends in four zero bits: cut those off by the
    // buffer's end and it must not be found in the (absent) padding.
    put_bits(bytes, 8 * 10 + 4, END_OF_STREAM_MAGIC >> 4, 44);
    EXPECT_TRUE(scan_all(bytes).empty());
    // Eight bits earlier the magic takes bits 76 to 123 and so fits within the buffer's 128 bits.
    put_bits(bytes, 8 * 9 + 4, END_OF_STREAM_MAGIC, 48);
    EXPECT_EQ(scan_all(bytes).size(), 1u);

    std::vector<magic_candidate> found;
    // The range end is exclusive, so a magic starting exactly at bit 76 is left out.
    kv::extract::scan_magics(bytes.data(), bytes.size(), 0, 8 * 9 + 4, 1000, found);
    EXPECT_TRUE(found.empty());
    // The range limits only where a magic starts: this one is found although its 48 bits run far
    // past bit 77. The base of 1000 is added to the position, giving 1076.
    kv::extract::scan_magics(bytes.data(), bytes.size(), 8 * 9 + 4, 8 * 9 + 5, 1000, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bit, 1000u + 8 * 9 + 4);
}

TEST(BlockScan, RandomBytesAgreeWithABitByBitSearch) {
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(4096);
    for (auto &b : bytes) b = static_cast<unsigned char>(random());
    std::vector<uint64_t> planted;
    for (int i = 0; i < 40; ++i) {
        // The largest start is 8 * 4090 - 1 = 32719, so the last bit written is 32766, inside the
        // 32768 available.
        uint64_t at = random() % (8 * (bytes.size() - 6));
        put_bits(bytes, at, i % 2 ? BLOCK_MAGIC : END_OF_STREAM_MAGIC, 48);
    }
    // Expected positions are read back from the finished bytes because a later magic may overwrite
    // part of an earlier one.
    std::vector<uint64_t> expected;
    for (uint64_t bit = 0; bit + 48 <= 8 * bytes.size(); ++bit) {
        uint64_t v = kv::extract::read_bits(bytes.data(), bytes.size(), bit, 48);
        if (v == BLOCK_MAGIC || v == END_OF_STREAM_MAGIC) expected.push_back(bit);
    }
    std::vector<uint64_t> got;
    for (auto &c : scan_all(bytes)) got.push_back(c.bit);
    EXPECT_EQ(got, expected);
    // Allows for overlaps among the 40 planted magics, yet keeps two empty lists from passing as
    // agreement.
    EXPECT_GE(expected.size(), 30u);
}

TEST(BlockScan, StreamLevel) {
    // '0' and ':' are the characters on either side of '1' to '9', so they test both ends of the
    // accepted digits.
    const struct {
        const char *bytes;
        int level;
    } cases[] = {{"BZh1", 1}, {"BZh9", 9}, {"BZh0", 0}, {"BZh:", 0}, {"BZx9", 0}, {"bZh9", 0}};
    for (auto &c : cases)
        EXPECT_EQ(kv::extract::stream_level(reinterpret_cast<const unsigned char *>(c.bytes), 4), c.level)
            << c.bytes;
    EXPECT_EQ(kv::extract::stream_level(reinterpret_cast<const unsigned char *>("BZh"), 3), 0);
}

// A stream of several blocks (each flush ends one), cut apart at its magics:
// every block on its own decodes to its share of the input, at any bit phase.
TEST(BlockScan, EveryBlockCutOutDecodesOnItsOwn) {
    std::mt19937 random(3);
    std::vector<std::string> parts;
    for (int i = 0; i < 12; ++i) {
        std::string part;
        size_t size = 50 + random() % 3000;
        while (part.size() < size) part += static_cast<char>('a' + random() % (3 + i));
        parts.push_back(part);
    }
    bz_stream s{};
    // Level 7 gives blocks of up to 700,000 bytes and a part has at most 3049, so only the flushes
    // split the data. The same 7 goes to build_standalone_block below.
    ASSERT_EQ(BZ2_bzCompressInit(&s, 7, 0, 0), BZ_OK);
    std::vector<char> out(1 << 20);
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    for (auto &part : parts) {
        s.next_in = part.data();
        s.avail_in = static_cast<unsigned>(part.size());
        // libbz2 returns BZ_RUN_OK once the flush is complete. The output pointer is never reset
        // between parts, so the buffer must hold the entire stream.
        while (BZ2_bzCompress(&s, BZ_FLUSH) != BZ_RUN_OK) {
        }
    }
    while (BZ2_bzCompress(&s, BZ_FINISH) != BZ_STREAM_END) {
    }
    std::vector<unsigned char> stream(out.begin(), out.begin() + (out.size() - s.avail_out));
    BZ2_bzCompressEnd(&s);

    auto found = scan_all(stream);
    // Twelve block magics plus the end-of-stream magic make 13.
    ASSERT_EQ(found.size(), parts.size() + 1);
    std::set<uint64_t> phases;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A block ends where the next magic begins; for the last block that is the end-of-stream
        // magic.
        const uint64_t first = found[i].bit, end = found[i + 1].bit;
        phases.insert(first & 7);
        std::vector<unsigned char> standalone;
        uint32_t crc = 0;
        // The data pointer moves to the byte holding the first bit, but first and end remain
        // positions in the whole stream.
        ASSERT_TRUE(kv::extract::build_standalone_block(stream.data() + first / 8, stream.size() - first / 8,
                                                        first, end, 7, standalone, &crc));
        // One spare byte lets an overlong result show up in the comparison. plain_size goes in as
        // the capacity and comes back as the decoded length.
        std::vector<char> plain(parts[i].size() + 1);
        unsigned plain_size = static_cast<unsigned>(plain.size());
        ASSERT_EQ(BZ2_bzBuffToBuffDecompress(plain.data(), &plain_size, reinterpret_cast<char *>(standalone.data()),
                                             static_cast<unsigned>(standalone.size()), 0, 0),
                  BZ_OK)
            << "block " << i;
        EXPECT_EQ(std::string(plain.data(), plain_size), parts[i]);
    }
    EXPECT_GE(phases.size(), 4u);  // the blocks did start at different bit phases
    EXPECT_EQ(found.back().kind, kv::extract::MAGIC_END_OF_STREAM);
}

}  // namespace
