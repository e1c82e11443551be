// Hand-made tar streams for hostile-package tests: header blocks with any
// field the test wants, and their bzip2 and Zstandard compression, so that a
// test can put into an archive record what no well-behaved tar writer would.
#pragma once

#include <cstdint>
#include <string>

namespace kvtest::e2e {

// One header block (GNU magic) whose checksum is computed after the fields
// are set. size_field is taken as it is (12 bytes at most).
std::string tar_header_block(const std::string &name, const std::string &mode_field, const std::string &size_field,
                             char type = '0');
// The size as GNU tar writes it: eleven octal digits and a zero byte.
std::string tar_octal_size(uint64_t size);
// A regular-file entry: header, data, zero padding to the block size.
std::string tar_file(const std::string &name, const std::string &data, const std::string &mode = "0000644");
std::string tar_directory(const std::string &name, const std::string &mode = "0000755");
// The end-of-archive blocks.
std::string tar_end();
// Recomputes the checksum of the header block starting at offset.
void tar_reseal(std::string &stream, size_t offset);

// bzip2 with block size 9, in memory.
std::string bzip2_compress(const std::string &plain);

struct zstd_frame_options {
    int level = 3;
    int window_log = 0;  // 0: libzstd's choice for the level
    bool checksum = true;
};
// One Zstandard frame of plain, in memory. The header carries a window
// descriptor rather than the content size, so window_log is what it declares.
// A record body of several frames is their concatenation.
std::string zstd_frame(const std::string &plain, zstd_frame_options options = {});

}  // namespace kvtest::e2e
