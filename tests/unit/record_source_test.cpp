#include "extract/record_runner.hpp"

#include "support/bz_streams.hpp"

#include "lib/alloc/alloc.hpp"
#include "lib/alloc/alloc_testing.hpp"
#include "support/tempdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <string>
#include <vector>

namespace {

using namespace kv::extract;

// Distinct bytes everywhere, so a byte read from the wrong offset shows.
std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 31 + i / 251) & 0xff);
    return bytes;
}

// A package-like file: a few bytes of "program", then bodies back to back.
class RecordSource : public testing::Test {
  protected:
    void TearDown() override {
        if (package_fd >= 0) close(package_fd);
    }

    // Returns the file offset of each body.
    std::vector<off_t> make_package(const std::vector<std::string> &bodies, const std::string &trailer = "") {
        std::string file = "PROGRAM";
        std::vector<off_t> offsets;
        for (const auto &body : bodies) {
            offsets.push_back(static_cast<off_t>(file.size()));
            file += body;
        }
        file += trailer;
        kvtest::write_file(dir / "package", file);
        package_fd = open((dir / "package").c_str(), O_RDONLY);
        EXPECT_GE(package_fd, 0);
        return offsets;
    }

    // What the record handlers do: position just after the record head, then start.
    void start_at(off_t offset, uint32_t length) {
        lseek(package_fd, offset, SEEK_SET);
        start_compressed_record(state, package_fd, length);
    }

    std::string read(int32_t wanted) {
        std::string buffer(static_cast<size_t>(wanted > 0 ? wanted : 1), '\0');
        int32_t got = record_source_read(state, buffer.data(), wanted);
        EXPECT_GE(got, 0);
        EXPECT_LE(got, wanted > 0 ? wanted : 0);
        buffer.resize(static_cast<size_t>(got > 0 ? got : 0));
        return buffer;
    }

    kvtest::TempDir dir;
    int package_fd = -1;
    extraction_state state;
};

TEST_F(RecordSource, ShortBodyIsDeliveredWholeAndAloneByTheFirstRequest) {
    const std::string body = pattern(315, 1);
    auto offsets = make_package({body, pattern(5000, 2)});
    start_at(offsets[0], 315);
    EXPECT_TRUE(read(2048) == body);
    EXPECT_EQ(state.read_fill, 2048) << "the file is always asked for a full buffer";
    EXPECT_EQ(state.read_offset, static_cast<uint32_t>(offsets[0] + 315));
}

TEST_F(RecordSource, LongBodyIsServedOneRefillPerRequestUntilTheFileEnds) {
    const std::string body = pattern(5000, 3);
    auto offsets = make_package({body});
    start_at(offsets[0], 5000);
    EXPECT_TRUE(read(2048) == body.substr(0, 2048));
    EXPECT_TRUE(read(2048) == body.substr(2048, 2048));
    EXPECT_TRUE(read(2048) == body.substr(4096)) << "the end of the file shortens the last read";
    EXPECT_EQ(read(2048), "");
    EXPECT_EQ(read(2048), "") << "end of input stays the end";
}

TEST_F(RecordSource, NoRequestReachesPastTheBody) {
    // The bytes after a body belong to the next record: a record that
    // declares fewer bytes than its stream needs must not decode them.
    const std::string body = pattern(3000, 4);
    const std::string next = pattern(3000, 5);
    auto offsets = make_package({body, next});
    start_at(offsets[0], 3000);
    EXPECT_TRUE(read(100) == body.substr(0, 100));
    EXPECT_TRUE(read(2048) == body.substr(100, 2048)) << "the rest of the buffer, then a refill";
    EXPECT_TRUE(read(2048) == body.substr(2148)) << "up to the end of the body, and no further";
    EXPECT_EQ(read(2048), "");

    start_at(offsets[0], 1);
    EXPECT_EQ(read(2048), body.substr(0, 1)) << "a record of one byte gives one byte";
    EXPECT_EQ(read(2048), "");
}

TEST_F(RecordSource, EveryRecordIsReadFromItsOwnFirstByte) {
    const std::vector<std::string> bodies = {pattern(315, 6), pattern(700, 7), pattern(2500, 8)};
    auto offsets = make_package(bodies, pattern(100, 9));
    for (size_t i = 0; i < bodies.size(); ++i) {
        start_at(offsets[i], static_cast<uint32_t>(bodies[i].size()));
        std::string got;
        while (got.size() < bodies[i].size()) {
            std::string piece = read(2048);
            ASSERT_FALSE(piece.empty());
            got += piece;
        }
        EXPECT_TRUE(got.substr(0, bodies[i].size()) == bodies[i]) << "record " << i;
    }
}

TEST_F(RecordSource, EmptyBodyAndEmptyRequestsDeliverNothing) {
    auto offsets = make_package({"", pattern(4000, 10)});
    start_at(offsets[0], 0);
    EXPECT_EQ(read(2048), "");
    start_at(offsets[1], 4000);
    EXPECT_EQ(read(0), "");
    EXPECT_EQ(read(-5), "");
    EXPECT_EQ(read(10), pattern(4000, 10).substr(0, 10)) << "an empty request moves nothing";
}

TEST_F(RecordSource, BuffersThatCannotBeAllocatedGiveNoInput) {
    // A fresh state has no buffers yet.
    auto offsets = make_package({pattern(1000, 11)});
    start_at(offsets[0], 1000);
    testing::internal::CaptureStdout();
    kv::chk_test_fail_after(0);
    EXPECT_EQ(read(2048), "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CHK_ALLOC"), std::string::npos);
    EXPECT_EQ(state.read_buffer, nullptr);

    // The next call tries again and, given the memory, reads normally.
    EXPECT_TRUE(read(2048) == pattern(1000, 11));
    EXPECT_NE(state.script_buffer, nullptr) << "both buffers come with the first good call";
}

// A package whose records begin past 4 GiB (a big installer program in
// front): a sparse file, so that the test writes only the body. Every path
// that reads a body must take its offset whole, the sequential source and
// the parallel decoder alike.
TEST(RecordPastFourGiB, BodiesAreReadFromTheirFullOffset) {
    kvtest::TempDir dir;
    const std::string path = dir / "package";
    const off_t body_offset = (off_t{1} << 32) + 12345;
    // Data that does not compress: a body long enough for the parallel decoder.
    const std::string plain = kvtest::random_data(600 * 1024, 12);
    const std::string body = kvtest::bz_compress(plain);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    // What lies below 4 GiB must never be read as the body: a copy of it
    // where the offset would wrap to.
    ASSERT_EQ(pwrite(fd, body.data(), body.size(), body_offset - (off_t{1} << 32)), static_cast<ssize_t>(body.size()));
    if (pwrite(fd, body.data(), body.size(), body_offset) != static_cast<ssize_t>(body.size()))
        GTEST_SKIP() << "this file system does not take a file past 4 GiB";
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    if (static_cast<uint64_t>(status.st_blocks) * 512 > (uint64_t{1} << 30))
        GTEST_SKIP() << "this file system does not keep holes sparse";
    // Corrupt the copy below 4 GiB so that reading it fails loudly.
    ASSERT_EQ(pwrite(fd, "XXXX", 4, body_offset - (off_t{1} << 32) + 100), 4);

    for (int threads : {1, 2}) {
        extraction_state state;
        state.decoder_threads = threads;
        FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        state.archive_output = out;
        lseek(fd, body_offset, SEEK_SET);
        EXPECT_EQ(run_compressed_record(state, fd, static_cast<uint32_t>(body.size()), STDOUT_SINK), RECORD_WHOLE)
            << threads << " threads";
        std::fflush(out);
        std::string got(plain.size() + 1, '\0');
        std::rewind(out);
        got.resize(std::fread(got.data(), 1, got.size(), out));
        std::fclose(out);
        EXPECT_TRUE(got == plain) << threads << " threads: " << got.size() << " bytes";
    }

    // The source on its own: where it starts and how far it moves.
    extraction_state state;
    lseek(fd, body_offset, SEEK_SET);
    start_compressed_record(state, fd, static_cast<uint32_t>(body.size()));
    EXPECT_EQ(state.read_offset, static_cast<uint64_t>(body_offset));
    std::string first(100, '\0');
    ASSERT_EQ(record_source_read(state, first.data(), 100), 100);
    EXPECT_TRUE(first == body.substr(0, 100));
    EXPECT_EQ(state.read_offset, static_cast<uint64_t>(body_offset) + 100);
}

}  // namespace
