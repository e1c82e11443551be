/*
 * Builds small installer files in memory and checks what the package reader reports about them:
 * marker position, header, size, CRC and the chain of records. The fixture's tests write those
 * bytes to a temporary file first, because the scan and the record walk read through a descriptor.
 * Length and CRC are worked out from the finished bytes, so records go in before the header is
 * completed, and a byte appended or flipped afterwards counts as damage. The last tests need no
 * file: they check the marker search in memory and the tables of record types and codecs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string_view>

#include <cstring>
#include <string>
#include <vector>

#include "format/reader.hpp"
#include "lib/crc/crc32.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::format;

// The shift runs 24, 16, 8, 0, so the highest byte comes first: 259 (0x103) gives 00 00 01 03.
std::string be32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}

// The length counts the body alone, not the five bytes of length and type before it: a body of
// "A=1" stores 3 and takes 8 bytes in the file.
std::string record(uint8_t type, const std::string &body) {
    return be32(static_cast<uint32_t>(body.size())) + std::string(1, static_cast<char>(type)) + body;
}

// An installer file made by hand: a stub, a header with the right length and
// CRC, and the records given.
std::string make_package(const std::string &stub, const std::string &records) {
    unsigned char header[PACKAGE_HEADER_SIZE];
    init_header(header);
    std::string bytes = stub + std::string(reinterpret_cast<char *>(header), sizeof header) + records;
    // The payload length runs from the marker to the end of the file and leaves the stub out. It
    // has to be stored before the CRC is computed, since the CRC covers this field too.
    bytes.replace(stub.size() + HEADER_PAYLOAD_LENGTH_OFFSET, 4,
                  be32(static_cast<uint32_t>(bytes.size() - stub.size())));
    // The CRC field is still zero: the one-shot CRC of the file is the stored value.
    uint32_t crc = kv::crc32(bytes.data(), static_cast<int32_t>(bytes.size()));
    // Storing the CRC alters bytes it was computed over, so a reader gets the same value only by
    // counting these four bytes as zero.
    bytes.replace(stub.size() + HEADER_PACKAGE_CRC_OFFSET, 4, be32(crc));
    return bytes;
}

class PackageReader : public ::testing::Test {
  protected:
    int open_bytes(const std::string &bytes) {
        std::string path = dir_ / "package";
        kvtest::write_file(path, bytes);
        fd_ = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd_, 0);
        return fd_;
    }
    // The true file size is passed on, so a wrong size can only come from the stored header field;
    // chunk_size sets how much buffer the scan has to work with.
    package_scan scan(const std::string &bytes, size_t chunk_size = 1024) {
        int fd = open_bytes(bytes);
        std::vector<unsigned char> buffer(chunk_size);
        package_scan result;
        scan_package(fd, bytes.size(), {buffer.data(), buffer.size()}, &result);
        return result;
    }
    // Runs even when a failed ASSERT has left the test body early; -1 means that nothing was
    // opened.
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

    kvtest::TempDir dir_;
    int fd_ = -1;
};

// At 3000 bytes the stub ends inside the third 1024-byte chunk, and the header after it runs
// across the boundary at 3072.
const std::string STUB(3000, 's');

TEST_F(PackageReader, AnIntactPackagePassesEveryCheckWhateverTheChunkSize) {
    std::string bytes = make_package(STUB, record(RECORD_ENVIRONMENT, "A=1") + record(RECORD_WELCOME, "hi"));
    // 1 and 7 are smaller than the 14-byte marker, while 65536 has room for the whole file at
    // once.
    for (size_t chunk : {1u, 7u, 1024u, 65536u}) {
        // Closes the previous round's descriptor before open_bytes replaces it; the last one is
        // left to TearDown.
        if (fd_ >= 0) ::close(fd_);
        package_scan result = scan(bytes, chunk);
        EXPECT_EQ(result.marker_offset, STUB.size()) << chunk;
        ASSERT_EQ(result.header, HEADER_OK) << chunk;
        EXPECT_EQ(result.header_fields.payload_length, bytes.size() - STUB.size());
        EXPECT_TRUE(result.size_ok);
        EXPECT_TRUE(result.crc_ok) << chunk;
        EXPECT_EQ(result.computed_crc, result.header_fields.stored_crc);
    }
}

TEST_F(PackageReader, TellsAMissingMarkerFromAShortHeader) {
    // No marker at all: the header is read at offset 0, where the program begins.
    EXPECT_EQ(scan(std::string(500, 'x')).header, HEADER_NO_MARKER);
    // Too few bytes for a header are reported as short even though the marker is missing as well.
    EXPECT_EQ(scan(std::string(100, 'x')).header, HEADER_SHORT);
    // The marker, then fewer than 172 bytes.
    std::string cut = make_package(STUB, "").substr(0, STUB.size() + 100);
    EXPECT_EQ(scan(cut).header, HEADER_SHORT);
    // The marker without its terminating zero byte is no header.
    std::string unterminated = make_package(STUB, "");
    unterminated[STUB.size() + PACKAGE_MARKER_SIZE] = 'x';
    EXPECT_EQ(scan(unterminated).header, HEADER_NO_MARKER);
}

TEST_F(PackageReader, SizeAndCrcAreCheckedApart) {
    const std::string good = make_package(STUB, record(RECORD_ENVIRONMENT, "A=1"));

    // The four extra bytes lie beyond the stored length and also enter the CRC, so both checks
    // fail.
    std::string extended = good + "tail";
    package_scan longer = scan(extended);
    EXPECT_FALSE(longer.size_ok);
    EXPECT_FALSE(longer.crc_ok);

    // A changed stored CRC changes nothing in the computed one.
    std::string wrong_field = good;
    wrong_field[STUB.size() + HEADER_PACKAGE_CRC_OFFSET] ^= 0x10;
    package_scan stored = scan(wrong_field);
    EXPECT_TRUE(stored.size_ok);
    EXPECT_FALSE(stored.crc_ok);
    EXPECT_EQ(stored.computed_crc, scan(good).computed_crc);

    // One changed byte in the program, the reserved area or a record.
    for (size_t at : {size_t{10}, STUB.size() + HEADER_RESERVED_OFFSET + 5, good.size() - 1}) {
        std::string changed = good;
        changed[at] ^= 0x01;
        package_scan result = scan(changed);
        // No length changed, so only the CRC can tell.
        EXPECT_TRUE(result.size_ok) << at;
        EXPECT_FALSE(result.crc_ok) << at;
    }
}

TEST_F(PackageReader, ProgressRunsOverTheWholeFile) {
    std::string bytes = make_package(STUB, record(RECORD_WELCOME, std::string(5000, 'w')));
    int fd = open_bytes(bytes);
    std::vector<uint64_t> seen;
    // The lambda captures nothing; the list reaches it through the context pointer.
    auto note = [](void *context, uint64_t done, uint64_t total) {
        auto *list = static_cast<std::vector<uint64_t> *>(context);
        EXPECT_LE(done, total);
        list->push_back(done);
    };
    unsigned char buffer[1024];
    package_scan result;
    scan_package(fd, bytes.size(), {buffer, sizeof buffer}, &result, note, &seen);
    ASSERT_FALSE(seen.empty());
    // Strictly rising values mean that no position is reported twice.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), bytes.size());
}

struct visited {
    std::vector<record_head> heads;
};

// Returning true lets the walk go on to the next record.
bool collect(void *context, const record_head &head) {
    static_cast<visited *>(context)->heads.push_back(head);
    return true;
}

TEST_F(PackageReader, RecordHeadsAreMetInFileOrder) {
    std::string records = record(RECORD_ENVIRONMENT, "A=1") + record(200, "") + record(RECORD_WELCOME, "text");
    std::string bytes = make_package(STUB, records);
    int fd = open_bytes(bytes);
    visited seen;
    uint64_t cut = 0;
    EXPECT_TRUE(for_each_record(fd, STUB.size(), bytes.size(), collect, &seen, &cut));
    ASSERT_EQ(seen.heads.size(), 3u);
    const uint64_t first = STUB.size() + PACKAGE_HEADER_SIZE;
    EXPECT_EQ(seen.heads[0].offset, first);
    EXPECT_EQ(seen.heads[0].type, RECORD_ENVIRONMENT);
    EXPECT_EQ(seen.heads[0].length, 3u);
    // Five bytes of head and three of body put the second record at 8; its body is empty, so the
    // third follows five bytes later, at 13.
    EXPECT_EQ(seen.heads[1].offset, first + 8);
    EXPECT_EQ(seen.heads[1].type, 200);
    EXPECT_EQ(seen.heads[2].offset, first + 13);
    EXPECT_EQ(next_record_offset(seen.heads[2]), bytes.size());
}

TEST_F(PackageReader, AHeadCutByTheEndOfTheFileIsReported) {
    // The explicit count is needed because a plain literal would end at its first zero byte. Two
    // bytes are less than the five of a record head.
    std::string bytes = make_package(STUB, record(RECORD_ENVIRONMENT, "A=1")) + std::string("\0\0", 2);
    int fd = open_bytes(bytes);
    visited seen;
    uint64_t cut = 0;
    EXPECT_FALSE(for_each_record(fd, STUB.size(), bytes.size(), collect, &seen, &cut));
    EXPECT_EQ(seen.heads.size(), 1u);
    // The reported offset is where the incomplete head begins, not where the file ends.
    EXPECT_EQ(cut, bytes.size() - 2);
}

TEST_F(PackageReader, ALengthPastTheEndEndsTheWalkWithoutWrapping) {
    // In 32 bits, offset + 5 + 0xFFFFFFFF would wrap round to offset + 4, back inside the file,
    // and a walk could go on from there.
    std::string bytes = make_package(STUB, be32(0xFFFFFFFFu) + std::string(1, RECORD_WELCOME) + "abc");
    int fd = open_bytes(bytes);
    visited seen;
    // The walk still succeeds, because the head itself is whole; the caller finds the overlong
    // body by comparing the next offset with the file size.
    EXPECT_TRUE(for_each_record(fd, STUB.size(), bytes.size(), collect, &seen));
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_GT(next_record_offset(seen.heads[0]), bytes.size());
}

TEST(PackageFormat, ContainsMarkerFindsItAnywhereAndOnlyWhole) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    const std::string whole(reinterpret_cast<char *>(marker), PACKAGE_MARKER_SIZE);
    EXPECT_TRUE(contains_marker(whole.data(), whole.size()));
    // The two 0x01 bytes in front are false starts that the search has to get past.
    std::string inside = "\x01\x01xx" + whole + "yy";
    EXPECT_TRUE(contains_marker(inside.data(), inside.size()));
    std::string cut = "abc" + whole.substr(0, 13);
    EXPECT_FALSE(contains_marker(cut.data(), cut.size()));
    EXPECT_FALSE(contains_marker("", 0));
}

TEST(PackageFormat, RecordTypesByName) {
    struct {
        uint8_t type;
        bool known;
        bool compressed;
        const char *name;
        body_codec codec;
    } cases[] = {
        {RECORD_WELCOME, true, false, "welcome", CODEC_NONE},
        {RECORD_ARCHIVE, true, true, "archive", CODEC_BZIP2},
        {RECORD_ARCHIVE_ALT, true, true, "archive", CODEC_BZIP2},
        {RECORD_EMBEDDED_PROGRAM, true, false, "program", CODEC_NONE},
        {RECORD_SETUP_SCRIPT, true, true, "script", CODEC_BZIP2},
        {RECORD_ENVIRONMENT, true, false, "env", CODEC_NONE},
        {RECORD_ARCHIVE_ZSTD, true, true, "archive", CODEC_ZSTD},
        {RECORD_SETUP_SCRIPT_ZSTD, true, true, "script", CODEC_ZSTD},
        {RECORD_LICENSE, true, false, "license", CODEC_NONE},
        {RECORD_UNINSTALL_SCRIPT, true, true, "uninstall-script", CODEC_BZIP2},
        {0, false, false, "unknown", CODEC_NONE},
        {3, false, false, "unknown", CODEC_NONE},
        {19, false, false, "unknown", CODEC_NONE},
        {255, false, false, "unknown", CODEC_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(record_type_known(c.type), c.known) << int(c.type);
        EXPECT_EQ(record_type_compressed(c.type), c.compressed) << int(c.type);
        EXPECT_STREQ(record_type_name(c.type), c.name) << int(c.type);
        EXPECT_EQ(record_type_codec(c.type), c.codec) << int(c.type);
        // The expected answer comes from the name column, compared whole: "uninstall-script" is
        // therefore not expected to count as a script.
        EXPECT_EQ(record_type_is_archive(c.type), std::string_view(c.name) == "archive") << int(c.type);
        EXPECT_EQ(record_type_is_script(c.type), std::string_view(c.name) == "script") << int(c.type);
    }
}

// A type listed twice would be found by its first row only.
TEST(PackageFormat, EveryRecordTypeHasOneRow) {
    for (const record_type_info &row : RECORD_TYPES) {
        // Compares addresses, not contents, so the second of two identical rows would fail as
        // well.
        EXPECT_EQ(record_type_find(row.type), &row) << int(row.type);
        EXPECT_TRUE(row.name[0]) << int(row.type);
    }
}

// Names match whole and in lower case only: "ZSTD" and the shortened "bzip" find nothing.
TEST(PackageFormat, CodecsByName) {
    struct {
        const char *name;
        const codec_info *row;
    } cases[] = {
        {"bzip2", codec_find(CODEC_BZIP2)}, {"zstd", codec_find(CODEC_ZSTD)}, {"ZSTD", nullptr},
        {"gzip", nullptr},                  {"", nullptr},                   {"bzip", nullptr},
    };
    for (const auto &c : cases) EXPECT_EQ(codec_named(c.name), c.row) << c.name;
    EXPECT_EQ(codec_find(CODEC_NONE), nullptr);
    // An ASSERT, because the next line dereferences the row.
    ASSERT_NE(codec_find(CODEC_ZSTD), nullptr);
    EXPECT_EQ(codec_find(CODEC_ZSTD)->archive_type, RECORD_ARCHIVE_ZSTD);
    EXPECT_EQ(codec_find(CODEC_BZIP2)->script_type, RECORD_SETUP_SCRIPT);
}

}  // namespace
