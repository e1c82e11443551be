#include "record_compressor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report.hpp"

namespace kvpack {

namespace {

compression_choice chosen;

}  // namespace

void set_compression(const compression_choice &choice) {
    chosen = choice;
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
    compressor->zs = nullptr;
    return zstd_finish(stream);
}

void compressor_abandon(record_compressor *compressor) {
    if (compressor->codec != kv::format::CODEC_ZSTD) return bzip2_abandon(&compressor->bz);
    zstd_abandon(compressor->zs);
    compressor->zs = nullptr;
}

bool compress_file(package_writer *writer, const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    record_compressor compressor;
    bool ok = compressor_begin(&compressor, writer);
    static char chunk[64 * 1024];
    while (ok) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
        if (got <= 0) break;
        ok = compressor_write(&compressor, chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    if (ok) return compressor_finish(&compressor);
    compressor_abandon(&compressor);
    return false;
}

}  // namespace kvpack
