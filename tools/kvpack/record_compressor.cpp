/*
 * Sends the body of a record to the compressor of its codec through a table of function pointers.
 * compressor_begin picks the row and keeps it beside the stream that the row's begin returned;
 * writes go through that pair until finish or abandon ends it. The stream is an untyped pointer,
 * so only functions of the same row may cast it back. compress_file runs the whole sequence for
 * one input file.
 */
#include "record_compressor.hpp"

#include <memory>

#include "bzip2_stream.hpp"
#include "zstd_stream.hpp"

namespace kvpack {

// One compressor behind the same four steps for every codec.
struct compressor_module {
    kv::format::body_codec codec;
    // The module's stream, or nullptr (reported) when it cannot start.
    void *(*begin)(package_writer *writer, const compression_choice &choice);
    bool (*write)(void *stream, const void *bytes, size_t count);
    bool (*finish)(void *stream);  // releases the stream
    void (*abandon)(void *stream);  // releases the stream
};

namespace {

// The unique_ptr frees the bzip2_stream when bzip2_begin fails; on success release gives it up as
// the raw pointer that finish or abandon takes back.
void *bzip2_module_begin(package_writer *writer, const compression_choice &choice) {
    auto bz = std::make_unique<bzip2_stream>();
    if (!bzip2_begin(bz.get(), writer, choice.threads)) return nullptr;
    return bz.release();
}
bool bzip2_module_write(void *stream, const void *bytes, size_t count) {
    return bzip2_write(static_cast<bzip2_stream *>(stream), bytes, count);
}
bool bzip2_module_finish(void *stream) {
    // Ownership is taken first, so the object is deleted after bzip2_finish returns, whatever the
    // result.
    std::unique_ptr<bzip2_stream> bz(static_cast<bzip2_stream *>(stream));
    return bzip2_finish(bz.get());
}
void bzip2_module_abandon(void *stream) {
    std::unique_ptr<bzip2_stream> bz(static_cast<bzip2_stream *>(stream));
    bzip2_abandon(bz.get());
}

void *zstd_module_begin(package_writer *writer, const compression_choice &choice) {
    return zstd_begin(writer, choice.level ? choice.level : ZSTD_DEFAULT_LEVEL, choice.threads);
}
bool zstd_module_write(void *stream, const void *bytes, size_t count) {
    return zstd_write(static_cast<zstd_stream *>(stream), bytes, count);
}
bool zstd_module_finish(void *stream) { return zstd_finish(static_cast<zstd_stream *>(stream)); }
void zstd_module_abandon(void *stream) { zstd_abandon(static_cast<zstd_stream *>(stream)); }

constexpr compressor_module COMPRESSORS[] = {
    {kv::format::CODEC_BZIP2, bzip2_module_begin, bzip2_module_write, bzip2_module_finish, bzip2_module_abandon},
    {kv::format::CODEC_ZSTD, zstd_module_begin, zstd_module_write, zstd_module_finish, zstd_module_abandon},
};

// Runs at compile time for the static_assert below: a codec in the format's table without a row in
// COMPRESSORS stops the build.
constexpr bool compresses_every_codec() {
    for (const kv::format::codec_info &codec : kv::format::CODECS) {
        bool found = false;
        for (const compressor_module &module : COMPRESSORS) found = found || module.codec == codec.codec;
        if (!found) return false;
    }
    return true;
}
static_assert(compresses_every_codec(), "every codec of the format's table needs its compressor here");

// A record without a codec of its own (none reaches here) is written as the
// default codec's, as kvpack always did.
const compressor_module &module_of(kv::format::body_codec codec) {
    for (const compressor_module &module : COMPRESSORS)
        if (module.codec == codec) return module;
    for (const compressor_module &module : COMPRESSORS)
        if (module.codec == kv::format::DEFAULT_CODEC) return module;
    // Reached only when DEFAULT_CODEC has no row either; the function must still return a
    // reference to some row.
    return COMPRESSORS[0];
}

}  // namespace

bool compressor_begin(record_compressor *compressor, package_writer *writer, const compression_choice &choice) {
    compressor->module = &module_of(choice.codec);
    compressor->stream = compressor->module->begin(writer, choice);
    return compressor->stream != nullptr;
}

bool compressor_write(record_compressor *compressor, const void *bytes, size_t count) {
    return compressor->module->write(compressor->stream, bytes, count);
}

// Call only after a successful compressor_begin, as a null stream is not checked for here. The
// pointer is cleared before the module releases the stream, so a later compressor_abandon finds
// null and does nothing.
bool compressor_finish(record_compressor *compressor) {
    void *stream = compressor->stream;
    compressor->stream = nullptr;
    return compressor->module->finish(stream);
}

void compressor_abandon(record_compressor *compressor) {
    void *stream = compressor->stream;
    compressor->stream = nullptr;
    if (stream) compressor->module->abandon(stream);
}

bool compress_file(package_writer *writer, const input_file &file, const compression_choice &choice) {
    record_compressor compressor;
    if (!compressor_begin(&compressor, writer, choice)) return false;
    auto sink = [](void *context, const void *bytes, size_t count) {
        return compressor_write(static_cast<record_compressor *>(context), bytes, count);
    };
    // compressor_finish releases the stream even when it fails, so its result is returned
    // directly; only a failed read or write needs the abandon below.
    if (input_read_all(file, sink, &compressor)) return compressor_finish(&compressor);
    compressor_abandon(&compressor);
    return false;
}

}  // namespace kvpack
