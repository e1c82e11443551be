/*
 * Builds tar entries as byte strings and compresses them with libbz2 or libzstd. File and
 * directory entries both go through the header block builder, which seals its checksum last.
 * Whoever changes header bytes afterwards has to reseal that block. Entries are joined by plain
 * concatenation, and the end blocks are appended separately, so a stream can also stop without
 * them.
 */
#include "e2e/tar_stream.hpp"

#include <bzlib.h>
#include <zstd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kvtest::e2e {

void tar_reseal(std::string &stream, size_t offset) {
    // The checksum is summed with its own field read as eight spaces, so the blanks must come
    // first.
    std::memset(&stream[offset + 148], ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(stream[offset + i]);
    char text[16];
    std::snprintf(text, sizeof text, "%06o", sum & 0777777);
    // Six digits and the zero byte are copied; the eighth byte stays a space. The largest sum, 512
    // * 255 = 130560, is 377000 in octal, so six digits suffice.
    std::memcpy(&stream[offset + 148], text, 7);
}

std::string tar_header_block(const std::string &name, const std::string &mode_field, const std::string &size_field,
                             char type) {
    std::string block(512, '\0');
    // A longer name is cut at 100 bytes, and one of exactly 100 has no terminating zero.
    std::memcpy(&block[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&block[100], mode_field.data(), std::min<size_t>(mode_field.size(), 8));
    std::memcpy(&block[108], "0001750", 7);
    std::memcpy(&block[116], "0001750", 7);
    std::memcpy(&block[124], size_field.data(), std::min<size_t>(size_field.size(), 12));
    std::memcpy(&block[136], "14712345670", 11);
    block[156] = type;
    std::memcpy(&block[257], "ustar  \0", 8);
    tar_reseal(block, 0);
    return block;
}

std::string tar_octal_size(uint64_t size) {
    char text[16];
    std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(size));
    // The explicit length keeps the terminating zero in the string. This holds for sizes below 8
    // GiB, which fit eleven digits.
    return std::string(text, 12);
}

std::string tar_file(const std::string &name, const std::string &data, const std::string &mode) {
    std::string entry = tar_header_block(name, mode, tar_octal_size(data.size())) + data;
    // 5 bytes of data get 507 of padding; the outer modulo makes 512 bytes get none rather than a
    // whole block.
    entry.append((512 - data.size() % 512) % 512, '\0');
    return entry;
}

std::string tar_directory(const std::string &name, const std::string &mode) {
    return tar_header_block(name, mode, tar_octal_size(0), '5');
}

std::string tar_end() { return std::string(1024, '\0'); }

std::string bzip2_compress(const std::string &plain) {
    std::vector<char> out(plain.size() + plain.size() / 100 + 600);
    // Holds the capacity going in and the compressed length coming out.
    auto out_size = static_cast<unsigned>(out.size());
    int code = BZ2_bzBuffToBuffCompress(out.data(), &out_size, const_cast<char *>(plain.data()),
                                        static_cast<unsigned>(plain.size()), 9, 0, 0);
    EXPECT_EQ(code, BZ_OK);
    return std::string(out.data(), out_size);
}

std::string zstd_frame(const std::string &plain, zstd_frame_options options) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level);
    if (options.window_log) ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, options.window_log);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
    std::string out;
    std::vector<char> buffer(1 << 16);
    ZSTD_inBuffer in = {plain.data(), plain.size(), 0};
    // All input before the end: a frame ended in one call would carry its
    // size and a window no larger than that.
    while (in.pos < in.size) {
        ZSTD_outBuffer chunk = {buffer.data(), buffer.size(), 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context.get(), &chunk, &in, ZSTD_e_continue)));
        out.append(buffer.data(), chunk.pos);
    }
    for (;;) {
        ZSTD_outBuffer chunk = {buffer.data(), buffer.size(), 0};
        const size_t left = ZSTD_compressStream2(context.get(), &chunk, &in, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(left));
        out.append(buffer.data(), chunk.pos);
        // Zero means the frame is complete and flushed; an error must also end the loop, or it
        // could repeat forever.
        if (left == 0 || ZSTD_isError(left)) break;
    }
    return out;
}

}  // namespace kvtest::e2e
