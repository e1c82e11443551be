#include "extract/decoder.hpp"

namespace kv::extract {

namespace {

constexpr record_decoder BZIP2_SEQUENTIAL = {"bzip2", bzip2_decode_sequential};
constexpr record_decoder BZIP2_PARALLEL = {"bzip2-parallel", bzip2_decode_parallel};
constexpr record_decoder ZSTD = {"zstd", zstd_decode};

}  // namespace

const record_decoder &choose_decoder(format::body_codec codec, int threads) {
    if (codec == format::CODEC_ZSTD) return ZSTD;
    return threads > 1 ? BZIP2_PARALLEL : BZIP2_SEQUENTIAL;
}

}  // namespace kv::extract
