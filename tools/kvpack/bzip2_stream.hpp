// One bzip2 stream compressed with the library's stream interface and written
// into the package as a record body.
#pragma once

#include <bzlib.h>

#include <cstddef>

#include "package_writer.hpp"

namespace kvpack {

struct bzip2_stream {
    bz_stream stream{};
    package_writer *writer = nullptr;
    bool open = false;
};

bool bzip2_begin(bzip2_stream *bz, package_writer *writer);
bool bzip2_write(bzip2_stream *bz, const void *bytes, size_t count);
// Writes the end of the stream and releases the compressor.
bool bzip2_finish(bzip2_stream *bz);
// Releases the compressor after a failure.
void bzip2_abandon(bzip2_stream *bz);

// A whole file compressed into the current record.
bool bzip2_write_file(package_writer *writer, const std::string &path);

}  // namespace kvpack
