// The compressed body of a record, in the codec the build chose: the one
// place where kvpack's archive and script writers meet the compressors.
#pragma once

#include <cstddef>
#include <string>

#include "bzip2_stream.hpp"
#include "input_file.hpp"
#include "format/package_format.hpp"
#include "package_writer.hpp"
#include "zstd_stream.hpp"

namespace kvpack {

struct compression_choice {
    kv::format::body_codec codec = kv::format::CODEC_BZIP2;
    int level = 0;    // zstd only; 0: ZSTD_DEFAULT_LEVEL
    int threads = 1;  // compressing threads (at least 1)
};

// The level and threads for every compressed body written from now on.
void set_compression(const compression_choice &choice);
// The codec of the record about to be written: its type decides
// (--archive10 stays a bzip2 record whatever --codec says).
void use_codec(kv::format::body_codec codec);

struct record_compressor {
    kv::format::body_codec codec = kv::format::CODEC_BZIP2;
    bzip2_stream bz;
    zstd_stream *zs = nullptr;
};

bool compressor_begin(record_compressor *compressor, package_writer *writer);
bool compressor_write(record_compressor *compressor, const void *bytes, size_t count);
bool compressor_finish(record_compressor *compressor);
void compressor_abandon(record_compressor *compressor);

// A whole file compressed into the current record.
bool compress_file(package_writer *writer, const input_file &file);

}  // namespace kvpack
