/*
 * Checks how a signature block is stored in the reserved area of a package header and which bytes
 * of a file are signed. The first two tests work on headers in memory: they write sample_block,
 * read it back and then damage single bytes. The last one writes a file, streams it through
 * feed_signed_message into collect, and compares the joined pieces with a copy blanked by hand.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/signature_block.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::format;

// The key counts up from 1 and the signature from 0xA0, so a shifted or swapped field shows in the
// comparison.
signature_block sample_block() {
    signature_block block;
    for (size_t i = 0; i < SIGNATURE_PUBLIC_KEY_SIZE; ++i) block.public_key[i] = static_cast<unsigned char>(i + 1);
    for (size_t i = 0; i < SIGNATURE_BYTES; ++i) block.signature[i] = static_cast<unsigned char>(0xA0 + i);
    return block;
}

TEST(SignatureBlock, RoundTripsThroughTheReservedAreaOnly) {
    unsigned char header[PACKAGE_HEADER_SIZE];
    init_header(header);
    // Starts after the 14 marker bytes and their zero, and gives the fields a nonzero value so
    // that a stray write of zeros would show.
    std::memset(header + 15, 0x55, HEADER_RESERVED_OFFSET - 15);  // fields before the area
    unsigned char before[PACKAGE_HEADER_SIZE];
    std::memcpy(before, header, sizeof header);

    signature_block read;
    EXPECT_EQ(read_signature_block(header, &read), SIGNATURE_NONE);
    write_signature_block(header, sample_block());
    EXPECT_EQ(std::memcmp(header, before, HEADER_RESERVED_OFFSET), 0) << "nothing outside the area changes";
    ASSERT_EQ(read_signature_block(header, &read), SIGNATURE_PRESENT);
    signature_block expected = sample_block();
    EXPECT_EQ(std::memcmp(read.public_key, expected.public_key, sizeof read.public_key), 0);
    EXPECT_EQ(std::memcmp(read.signature, expected.signature, sizeof read.signature), 0);
}

TEST(SignatureBlock, AnythingElseInTheAreaIsMalformed) {
    struct {
        size_t offset;  // in the reserved area
        const char *why;
    } cases[] = {{0, "another tag"}, {4, "another version"}, {6, "padding after the version"},
                 {110, "bytes after the signature"}};
    for (const auto &c : cases) {
        unsigned char header[PACKAGE_HEADER_SIZE];
        init_header(header);
        write_signature_block(header, sample_block());
        // XOR changes the byte whatever it held before.
        header[HEADER_RESERVED_OFFSET + c.offset] ^= 0x02;
        signature_block read;
        EXPECT_EQ(read_signature_block(header, &read), SIGNATURE_MALFORMED) << c.why;
    }
    unsigned char stray[PACKAGE_HEADER_SIZE];
    init_header(stray);
    // Without a tag, one nonzero byte is enough to turn SIGNATURE_NONE into SIGNATURE_MALFORMED.
    stray[PACKAGE_HEADER_SIZE - 1] = 1;
    signature_block read;
    EXPECT_EQ(read_signature_block(stray, &read), SIGNATURE_MALFORMED);
}

void collect(void *context, const unsigned char *bytes, size_t count) {
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(bytes), count);
}

TEST(SignatureBlock, TheSignedMessageIsTheFileWithCrcAndAreaZeroed) {
    kvtest::TempDir dir;
    std::string file(1000, 'p');
    const size_t marker_offset = 300;
    // No byte of the file is zero, so zeros in the message can come only from the blanking.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
    kvtest::write_file(dir / "pkg", file);
    int fd = ::open((dir / "pkg").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string expected = file;
    // Puts in as many zeros as it takes out, so the offsets after it stay valid.
    expected.replace(marker_offset + HEADER_PACKAGE_CRC_OFFSET, HEADER_CRC_SIZE, HEADER_CRC_SIZE, '\0');
    expected.replace(marker_offset + HEADER_RESERVED_OFFSET, HEADER_RESERVED_SIZE, HEADER_RESERVED_SIZE, '\0');
    // The three small sizes split the reserved area over several reads; 4096 is larger than the
    // file.
    for (size_t chunk_size : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
        std::string message;
        std::string buffer(chunk_size, '\0');
        ASSERT_TRUE(feed_signed_message(fd, marker_offset, file.size(),
                                        {reinterpret_cast<unsigned char *>(buffer.data()), buffer.size()}, collect,
                                        &message));
        EXPECT_EQ(message, expected) << chunk_size;
    }
    std::string message;
    unsigned char chunk[64];
    // Claims 1010 bytes where the file has 1000. Running out of data early is a failure, not just
    // a shorter message.
    EXPECT_FALSE(feed_signed_message(fd, marker_offset, file.size() + 10, {chunk, sizeof chunk}, collect, &message))
        << "a file shorter than claimed";
    ::close(fd);
}

}  // namespace
