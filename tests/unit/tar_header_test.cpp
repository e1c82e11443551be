/*
 * Checks the parser for 512-byte tar header blocks: names and prefix, magic, size, mode, checksum
 * and the zero block that ends an archive. Tests build a Block, overwrite fields by offset, seal
 * it with a checksum and pass it to parse_tar_header. The checksum covers the whole block, so seal
 * must follow the last change, unless a test supplies its own checksum field.
 */
#include "extract/tar_header.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace kv::extract;

// A header block with the given fields; the checksum is computed last (the
// unsigned sum, written as GNU tar does) unless the test replaces it.
struct Block {
    std::string bytes = std::string(512, '\0');

    // Overwrites bytes in place and adds no terminator, so a text that fills its field runs
    // straight into the next one. The text must fit in the block. Returning the block allows calls
    // to be chained.
    Block &set(int offset, const std::string &text) {
        std::memcpy(&bytes[static_cast<size_t>(offset)], text.data(), text.size());
        return *this;
    }
    Block &gnu() { return set(257, std::string("ustar  \0", 8)); }
    // The literal is split because "\000" would be read as a single octal escape, losing both
    // version digits.
    Block &posix() { return set(257, std::string("ustar\0" "00", 8)); }
    unsigned sum(bool as_signed) const {
        int total = 0;
        for (int i = 0; i < 512; ++i) {
            // The checksum field, bytes 148 to 155, counts as eight blanks, so the sum does not
            // depend on what is stored there.
            unsigned char byte = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(bytes[i]);
            // Read as signed, a byte of 0x80 or more counts 256 less: 0xff adds -1 instead of 255.
            total += as_signed ? static_cast<signed char>(byte) : byte;
        }
        return static_cast<unsigned>(total);
    }
    Block &seal(bool as_signed = false) {
        char text[16];
        // Six octal digits hold 18 bits. The largest unsigned sum, 512 * 255 = 130560, fits, so
        // the mask matters only for a negative signed sum.
        std::snprintf(text, sizeof text, "%06o", sum(as_signed) & 0777777);
        set(148, std::string(text, 7));
        // The seven bytes copied before this are the six digits and a zero byte; the blank fills
        // the eighth.
        bytes[155] = ' ';
        return *this;
    }
    const unsigned char *data() const { return reinterpret_cast<const unsigned char *>(bytes.data()); }
};

// The block is returned without a checksum, so that tests can change it before they call seal. The
// size field is passed as raw text, which lets a test supply malformed ones.
Block file_block(const std::string &name, const std::string &size_field) {
    Block block;
    block.set(0, name).set(100, std::string("0000644\0", 8)).set(124, size_field).gnu();
    block.bytes[156] = '0';
    return block;
}

TEST(TarHeader, ReadsTheFieldsOfAnOrdinaryHeader) {
    Block block = file_block("dir/file.txt", std::string("00000002335\0", 12));
    block.set(157, "link/target");
    block.bytes[156] = '2';
    block.seal();
    tar_header header{};
    ASSERT_EQ(parse_tar_header(block.data(), &header), TAR_HEADER_OK);
    EXPECT_STREQ(header.name, "dir/file.txt");
    EXPECT_STREQ(header.full_name, "dir/file.txt");
    EXPECT_STREQ(header.prefix, "");
    EXPECT_STREQ(header.link_name, "link/target");
    // Octal 2335 is 2 * 512 + 3 * 64 + 3 * 8 + 5 = 1245.
    EXPECT_EQ(header.size, 1245u);
    EXPECT_TRUE(header.has_mode);
    EXPECT_EQ(header.mode, 0644u);
    EXPECT_EQ(header.type_flag, TAR_TYPE_SYMLINK);
    EXPECT_EQ(header.magic, TAR_MAGIC_GNU);
}

TEST(TarHeader, PrefixJoinsTheNameOnlyUnderPosixMagic) {
    // 155 bytes fill the prefix field completely.
    const std::string prefix(155, 'p');
    Block posix = file_block("name", std::string("00000000000\0", 12));
    posix.posix().set(345, prefix).seal();
    tar_header header{};
    ASSERT_EQ(parse_tar_header(posix.data(), &header), TAR_HEADER_OK);
    EXPECT_EQ(header.magic, TAR_MAGIC_USTAR);
    EXPECT_EQ(std::string(header.prefix), prefix) << "a full prefix field has no terminator";
    EXPECT_EQ(std::string(header.full_name), prefix + "/name");
    EXPECT_STREQ(header.name, "name");

    // GNU's header keeps access and change times where the prefix would be.
    Block gnu = file_block("name", std::string("00000000000\0", 12));
    gnu.set(345, "14712345670").seal();
    // The header still holds the prefix from the block before, so these checks also show that the
    // parser resets the field.
    ASSERT_EQ(parse_tar_header(gnu.data(), &header), TAR_HEADER_OK);
    EXPECT_STREQ(header.prefix, "");
    EXPECT_STREQ(header.full_name, "name");

    // The original layout has neither magic nor prefix.
    Block v7 = file_block("old", std::string("00000000000\0", 12));
    // Zeros replace the GNU magic that file_block wrote.
    v7.set(257, std::string(8, '\0')).set(345, "junk").seal();
    ASSERT_EQ(parse_tar_header(v7.data(), &header), TAR_HEADER_OK);
    EXPECT_EQ(header.magic, TAR_MAGIC_NONE);
    EXPECT_STREQ(header.full_name, "old");
}

TEST(TarHeader, NamesFillingTheirWholeFieldEndAtTheField) {
    // 100 bytes leave no room for a terminator. The mode digits follow the name directly and the
    // magic follows the link name, so a parser that looked for a zero byte would run into them.
    const std::string name(100, 'n');
    const std::string link(100, 'l');
    Block block = file_block(name, std::string("00000000000\0", 12));
    block.set(157, link).seal();
    tar_header header{};
    ASSERT_EQ(parse_tar_header(block.data(), &header), TAR_HEADER_OK);
    EXPECT_EQ(std::string(header.name), name);
    EXPECT_EQ(std::string(header.link_name), link);
}

TEST(TarHeader, ZeroBlockIsTheEnd) {
    Block block;
    tar_header header{};
    EXPECT_TRUE(tar_block_is_zero(block.data()));
    EXPECT_EQ(parse_tar_header(block.data(), &header), TAR_HEADER_END);
    // Only the last byte changes, so the zero test has to look at the whole block. The block then
    // counts as a header, and its empty checksum field is refused.
    block.bytes[511] = 1;
    EXPECT_FALSE(tar_block_is_zero(block.data()));
    EXPECT_EQ(parse_tar_header(block.data(), &header), TAR_HEADER_BAD_CHECKSUM);
}

TEST(TarHeader, ChecksumMustMatchTheUnsignedOrTheSignedSum) {
    // Bytes of 0x80 and above make the two sums differ.
    Block base = file_block("caf\xc3\xa9-\xff", std::string("00000000001\0", 12));
    // If both sums were equal, the signed and unsigned rows below would test the same thing. The
    // name holds three bytes above 0x7f, which sets the sums 768 apart.
    ASSERT_NE(base.sum(false), base.sum(true));
    struct Case {
        const char *what;
        std::string field;  // 8 bytes at offset 148; empty: computed
        bool as_signed;
        tar_header_status expected;
    };
    char unsigned_text[16], off_by_one[16];
    std::snprintf(unsigned_text, sizeof unsigned_text, "%06o", base.sum(false) & 0777777);
    std::snprintf(off_by_one, sizeof off_by_one, "%06o", (base.sum(false) + 1) & 0777777);
    const Case cases[] = {
        {"unsigned sum", "", false, TAR_HEADER_OK},
        {"signed sum, as old writers made it", "", true, TAR_HEADER_OK},
        {"POSIX form: digits, zero byte, blank", std::string(unsigned_text) + std::string("\0 ", 2), false,
         TAR_HEADER_OK},
        {"leading blanks", "  " + std::string(unsigned_text), false, TAR_HEADER_OK},
        {"one too many", std::string(off_by_one) + std::string("\0 ", 2), false, TAR_HEADER_BAD_CHECKSUM},
        {"no digits", std::string(8, ' '), false, TAR_HEADER_BAD_CHECKSUM},
        {"zero bytes", std::string(8, '\0'), false, TAR_HEADER_BAD_CHECKSUM},
        {"junk after the digits", std::string(unsigned_text) + "x ", false, TAR_HEADER_BAD_CHECKSUM},
    };
    // An empty field means that seal computes the checksum; other rows store their eight bytes as
    // given.
    for (const auto &c : cases) {
        Block block = base;
        if (c.field.empty()) block.seal(c.as_signed);
        else block.set(148, c.field);
        tar_header header{};
        EXPECT_EQ(parse_tar_header(block.data(), &header), c.expected) << c.what;
        EXPECT_EQ(tar_checksum_matches(block.data()), c.expected == TAR_HEADER_OK) << c.what;
    }
}

TEST(TarHeader, SizeMustBeOctalDigitsOrAPositiveBase256Number) {
    // Builds a 12-byte big-endian number, aligned to the right, with the top bit of the first byte
    // as the base-256 mark. For 5 GiB the bytes 01 40 00 00 00 land at offsets 7 to 11 and give
    // 0x140000000.
    auto base256 = [](std::initializer_list<unsigned char> bytes) {
        std::string field(12, '\0');
        size_t at = 12 - bytes.size();
        for (unsigned char b : bytes) field[at++] = static_cast<char>(b);
        field[0] = static_cast<char>(field[0] | 0x80);
        return field;
    };
    std::string negative(12, '\xff');  // -1 in base 256
    // 0x7f and eight bytes of 0xff make a 71-bit number, too large for a 63-bit size.
    std::string too_large = base256({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    struct Case {
        const char *what;
        std::string field;
        tar_header_status expected;
        uint64_t size;
    };
    const Case cases[] = {
        {"octal, zero byte", std::string("00000002335\0", 12), TAR_HEADER_OK, 1245},
        {"octal, blank", "00000002335 ", TAR_HEADER_OK, 1245},
        {"leading blanks", std::string("      2335\0\0", 12), TAR_HEADER_OK, 1245},
        {"twelve digits, no terminator", "777777777777", TAR_HEADER_OK, (uint64_t{1} << 36) - 1},
        {"zero", std::string("00000000000\0", 12), TAR_HEADER_OK, 0},
        {"5 GiB in base 256", base256({0x01, 0x40, 0x00, 0x00, 0x00}), TAR_HEADER_OK, uint64_t{5} << 30},
        {"negative base 256", negative, TAR_HEADER_BAD_SIZE, 0},
        {"base 256 beyond 63 bits", too_large, TAR_HEADER_BAD_SIZE, 0},
        {"no digits", std::string(12, ' '), TAR_HEADER_BAD_SIZE, 0},
        {"empty", std::string(12, '\0'), TAR_HEADER_BAD_SIZE, 0},
        {"a non-octal digit", std::string("00000002338\0", 12), TAR_HEADER_BAD_SIZE, 0},
        {"junk after the digits", std::string("2335x\0\0\0\0\0\0\0", 12), TAR_HEADER_BAD_SIZE, 0},
        {"a minus sign", std::string("-1\0\0\0\0\0\0\0\0\0\0", 12), TAR_HEADER_BAD_SIZE, 0},
    };
    for (const auto &c : cases) {
        Block block = file_block("f", c.field);
        block.seal();
        tar_header header{};
        // A start value that no row expects shows that a refused header leaves size untouched and
        // that a valid size of zero is really stored.
        header.size = 4242;
        EXPECT_EQ(parse_tar_header(block.data(), &header), c.expected) << c.what;
        EXPECT_EQ(header.size, c.expected == TAR_HEADER_OK ? c.size : 4242u) << c.what;
    }
}

// Mode is read more leniently than size: "644x" gives 0644, while junk after the size digits
// refuses the header. A field without digits still parses, with has_mode false and mode 0.
TEST(TarHeader, ModeIsReadUpToItsFirstNonDigitAndMayBeMissing) {
    struct Case {
        std::string field;
        bool has_mode;
        uint32_t mode;
    };
    const Case cases[] = {
        {std::string("0000755\0", 8), true, 0755},
        {"0100644 ", true, 0644},  // file-type bits from some writers are dropped
        {std::string("   644\0\0", 8), true, 0644},
        {std::string("644x\0\0\0\0", 8), true, 0644},
        {std::string(8, '\0'), false, 0},
        {"xyz     ", false, 0},
    };
    for (const auto &c : cases) {
        Block block = file_block("f", std::string("00000000000\0", 12));
        block.set(100, c.field).seal();
        tar_header header{};
        ASSERT_EQ(parse_tar_header(block.data(), &header), TAR_HEADER_OK) << c.field;
        EXPECT_EQ(header.has_mode, c.has_mode) << c.field;
        EXPECT_EQ(header.mode, c.mode) << c.field;
    }
}

}  // namespace
