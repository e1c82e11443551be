#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/reader.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::format;

// The marker as the format defines it, written out independently of the module.
const std::string MARKER = {0x01, 0x49, 0x6E, 0x73, 0x74, 0x61, 0x6C, 0x6C, 0x07, 0x4D, 0x61, 0x67, 0x69, 0x63};

TEST(AssemblePackageMarker, GivesTheFourteenBytesAndATerminator) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    std::memset(marker, 0xAA, sizeof marker);
    assemble_marker(marker);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(marker), 14), MARKER);
    EXPECT_EQ(marker[14], 0);
}

class FindPackageMarker : public ::testing::Test {
  protected:
    // Writes the content to a file and searches it as the installer does.
    uint64_t search(const std::string &content) {
        std::string path = dir_ / "file";
        kvtest::write_file(path, content);
        int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        uint64_t offset = find_marker(fd, content.size());
        ::close(fd);
        return offset;
    }

    static std::string filler(size_t n) { return std::string(n, 'x'); }

    kvtest::TempDir dir_;
};

TEST_F(FindPackageMarker, FindsTheMarkerWhereverItLies) {
    struct {
        size_t offset;
        const char *why;
    } cases[] = {
        {1, "right after the first byte"},
        {500, "inside the first chunk"},
        {1024 - 14, "ending exactly at the end of the first chunk"},
        {1024 - 13, "first byte in the last 13 bytes of a chunk"},
        {1024 - 1, "first byte is the last byte of a chunk"},
        {1024, "beginning the second chunk"},
        {3000 - 7, "straddling a later chunk boundary"},
    };
    for (const auto &c : cases) {
        std::string content = filler(c.offset) + MARKER + filler(300);
        EXPECT_EQ(search(content), c.offset) << c.why;
    }
}

TEST_F(FindPackageMarker, MarkerEndingTheFileIsFound) {
    EXPECT_EQ(search(filler(2048 - 14) + MARKER), 2048u - 14);
    EXPECT_EQ(search(filler(700) + MARKER), 700u);
    // Straddling the first read with fewer than 14 bytes after that read: the
    // file holds the whole marker even though it ends before a second full
    // marker length past the read.
    EXPECT_EQ(search(filler(1017) + MARKER + filler(6)), 1017u);
    EXPECT_EQ(search(filler(1023) + MARKER), 1023u);
    EXPECT_EQ(search(filler(1020) + MARKER + filler(1)), 1020u);
}

TEST_F(FindPackageMarker, SkipsDecoysAndPartialMarkers) {
    // A lone 0x01, a marker cut one byte short, and a 0x01 just before the real one.
    std::string content = filler(100) + "\x01" + filler(10) + MARKER.substr(0, 13) + "y" + filler(50) +
                          "\x01" + MARKER + filler(20);
    EXPECT_EQ(search(content), content.find(MARKER));
    // A decoy 0x01 in the last bytes of the chunk, the marker right after it.
    std::string straddling = filler(1024 - 5) + "\x01\x01" + MARKER + filler(10);
    EXPECT_EQ(search(straddling), 1024u - 5 + 2);
}

TEST_F(FindPackageMarker, TheFirstOfTwoMarkersIsUsed) {
    std::string content = filler(1500) + MARKER + filler(700) + MARKER + filler(10);
    EXPECT_EQ(search(content), 1500u);
    std::string both_near_boundary = filler(1024 - 10) + MARKER + MARKER;
    EXPECT_EQ(search(both_near_boundary), 1024u - 10);
}

TEST_F(FindPackageMarker, ReportsZeroWithoutAMarker) {
    EXPECT_EQ(search(""), 0u);
    EXPECT_EQ(search(filler(5000)), 0u);
    // Cut short at the end of the file, also across a chunk boundary.
    EXPECT_EQ(search(filler(1020) + MARKER.substr(0, 10)), 0u);
    EXPECT_EQ(search(filler(100) + MARKER.substr(0, 13)), 0u);
    // At offset 0 the marker counts as missing: the installer program begins there.
    EXPECT_EQ(search(MARKER + filler(100)), 0u);
}

TEST_F(FindPackageMarker, AStaleLargerSizeDoesNotMakeTheSearchLoop) {
    // The file is shorter than the size the caller believes in; a candidate cut
    // by the real end of the file must end the search.
    std::string path = dir_ / "short";
    std::string content = filler(2000) + MARKER.substr(0, 8);
    kvtest::write_file(path, content);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(find_marker(fd, 1u << 20), 0u);
    ::close(fd);
}

}  // namespace
