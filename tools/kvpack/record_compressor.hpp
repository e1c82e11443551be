// The compressed body of a record, in its codec: the one place where kvpack's
// archive and script writers meet the compressors. Each codec of the format's
// table has one compressor module and one row in record_compressor.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "input_file.hpp"
#include "format/package_format.hpp"
#include "package_writer.hpp"

namespace kvpack {

struct compression_choice {
    kv::format::body_codec codec = kv::format::CODEC_BZIP2;  // the record's, from its type
    int level = 0;    // zstd only; 0: ZSTD_DEFAULT_LEVEL
    int threads = 1;  // compressing threads (at least 1)
};

struct compressor_module;

struct record_compressor {
    const compressor_module *module = nullptr;
    void *stream = nullptr;  // the module's own
};

// Starts the choice's codec; false (reported) when it cannot start.
bool compressor_begin(record_compressor *compressor, package_writer *writer, const compression_choice &choice);
bool compressor_write(record_compressor *compressor, const void *bytes, size_t count);
// Ends the body and releases the compressor, also on failure.
bool compressor_finish(record_compressor *compressor);
// Releases the compressor after a failure.
void compressor_abandon(record_compressor *compressor);

// A whole file compressed into the current record.
bool compress_file(package_writer *writer, const input_file &file, const compression_choice &choice);

}  // namespace kvpack
