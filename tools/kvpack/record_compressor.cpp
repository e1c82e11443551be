/*
 * Sends the compressed body of a record to the bzip2 or the zstd stream, following a choice shared
 * by the whole file. compressor_begin copies the chosen codec into the compressor and the later
 * calls go by that copy, so use_codec does not disturb a body already begun. A body that was begun
 * ends in either compressor_finish or compressor_abandon, as compress_file shows.
 */
#include "record_compressor.hpp"

#include "report.hpp"

namespace kvpack {

namespace {

compression_choice chosen;

}  // namespace

void set_compression(const compression_choice &choice) {
    chosen = choice;
    // Passed on whatever the codec is, because use_codec may still switch to bzip2 later.
    bzip2_set_threads(choice.threads);
}

void use_codec(kv::format::body_codec codec) { chosen.codec = codec; }

bool compressor_begin(record_compressor *compressor, package_writer *writer) {
    compressor->codec = chosen.codec;
    if (chosen.codec != kv::format::CODEC_ZSTD) return bzip2_begin(&compressor->bz, writer);
    compressor->zs = zstd_begin(writer, chosen.level ? chosen.level : ZSTD_DEFAULT_LEVEL, chosen.threads);
    return compressor->zs != nullptr;
}

bool compressor_write(record_compressor *compressor, const void *bytes, size_t count) {
    if (compressor->codec == kv::format::CODEC_ZSTD) return zstd_write(compressor->zs, bytes, count);
    return bzip2_write(&compressor->bz, bytes, count);
}

bool compressor_finish(record_compressor *compressor) {
    if (compressor->codec != kv::format::CODEC_ZSTD) return bzip2_finish(&compressor->bz);
    zstd_stream *stream = compressor->zs;
    // The compressor lets go of the stream before zstd_finish gets it, whether finishing succeeds
    // or not.
    compressor->zs = nullptr;
    return zstd_finish(stream);
}

void compressor_abandon(record_compressor *compressor) {
    if (compressor->codec != kv::format::CODEC_ZSTD) return bzip2_abandon(&compressor->bz);
    zstd_abandon(compressor->zs);
    compressor->zs = nullptr;
}

bool compress_file(package_writer *writer, const input_file &file) {
    record_compressor compressor;
    if (!compressor_begin(&compressor, writer)) return false;
    auto sink = [](void *context, const void *bytes, size_t count) {
        return compressor_write(static_cast<record_compressor *>(context), bytes, count);
    };
    if (input_read_all(file, sink, &compressor)) return compressor_finish(&compressor);
    compressor_abandon(&compressor);
    return false;
}

}  // namespace kvpack
