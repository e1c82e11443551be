// The decoders behind choose_decoder keep one contract for the verified
// mark, on which the archive writer commits files: it comes only when every
// byte handed out so far has passed its checksum. A bzip2 body has one
// check at its stream's end, so both bzip2 decoders mark once, after the
// last byte, and never for a damaged body; Zstandard marks every frame end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "extract/decoder.hpp"
#include "support/bz_streams.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::extract;

struct run_state {
    int fd = -1;
    uint64_t at = 0;
    uint64_t length = 0;
    std::string output;
    std::vector<size_t> marks;  // output size at each verified call
};

int32_t source(bzunzip_context *context, char *buffer, int32_t capacity) {
    auto &s = *static_cast<run_state *>(context->user_data);
    const uint64_t left = s.length - s.at;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(capacity)));
    const ssize_t got = ::pread(s.fd, buffer, want, static_cast<off_t>(s.at));
    if (got <= 0) return 0;
    s.at += static_cast<uint64_t>(got);
    return static_cast<int32_t>(got);
}
int32_t sink(bzunzip_context *context, const char *bytes, int32_t count) {
    static_cast<run_state *>(context->user_data)->output.append(bytes, static_cast<size_t>(count));
    return 0;
}
void verified(void *user_data) {
    auto &s = *static_cast<run_state *>(user_data);
    s.marks.push_back(s.output.size());
}

struct outcome {
    int32_t status;
    run_state state;
};

outcome decode(const std::string &path, const record_decoder &decoder, int threads) {
    outcome o{};
    o.state.fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(o.state.fd, 0) << path;
    o.state.length = static_cast<uint64_t>(::lseek(o.state.fd, 0, SEEK_END));
    const decode_request request = {{o.state.fd, 0, o.state.length}, threads, &o.state, source, sink, verified};
    o.status = decoder.decode(request).status;
    ::close(o.state.fd);
    return o;
}

std::string zstd_frame(const std::string &plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    const size_t size = ZSTD_compress2(context, out.data(), out.size(), plain.data(), plain.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

TEST(Decoders, TheVerifiedMarkComesOnlyWhenEveryByteHandedOutPassedItsCheck) {
    kvtest::TempDir dir;
    // Several bzip2 blocks, so that the parallel decoder takes them apart.
    const std::string plain = kvtest::mixed_data(2 << 20, 11);
    const std::string half_a = plain.substr(0, plain.size() / 2), half_b = plain.substr(plain.size() / 2);
    // Blocks that end every 700,000 bytes of input. A bzip2 body is vouched
    // for block by block, the last block with the stream's end mark: a mark
    // at the end of every block's output.
    constexpr size_t BLOCK_INPUT = 700000;
    const std::string bzip2_body = kvtest::bz_compress(plain, 9, BLOCK_INPUT);
    std::vector<size_t> block_ends;
    for (size_t end = BLOCK_INPUT; end < plain.size(); end += BLOCK_INPUT) block_ends.push_back(end);
    block_ends.push_back(plain.size());
    const struct {
        const char *name;
        kv::format::body_codec codec;
        int threads;
        std::string body;
        std::vector<size_t> marks;  // of the sound body
    } decoders[] = {
        {"bzip2, one thread", kv::format::CODEC_BZIP2, 1, bzip2_body, block_ends},
        {"bzip2, parallel", kv::format::CODEC_BZIP2, 2, bzip2_body, block_ends},
        {"zstd, two frames", kv::format::CODEC_ZSTD, 1, zstd_frame(half_a) + zstd_frame(half_b),
         {half_a.size(), plain.size()}},
        // Decoded on a worker, written on this thread: the marks still come
        // after exactly the bytes they vouch for.
        {"zstd, two frames, pipelined", kv::format::CODEC_ZSTD, 2, zstd_frame(half_a) + zstd_frame(half_b),
         {half_a.size(), plain.size()}},
    };
    for (const auto &d : decoders) {
        const record_decoder &decoder = choose_decoder(d.codec, d.threads, d.body.size());
        const std::string sound = dir / "sound";
        kvtest::write_file(sound, d.body);
        outcome whole = decode(sound, decoder, d.threads);
        EXPECT_EQ(whole.status, 0) << d.name;
        EXPECT_TRUE(whole.state.output == plain) << d.name;
        EXPECT_EQ(whole.state.marks, d.marks) << d.name;

        // Damage in the body's last part: nothing after the last good
        // check is vouched for.
        const size_t last_good = d.marks.size() > 1 ? d.marks[d.marks.size() - 2] : 0;
        std::string flipped = d.body;
        flipped[flipped.size() - flipped.size() / 8] ^= 0x10;
        std::string checksum = d.body;
        checksum[checksum.size() - 2] ^= 0x01;  // inside the stream's CRC or the frame's checksum
        const std::string damages[] = {flipped, checksum, d.body.substr(0, d.body.size() - 100)};
        for (const std::string &damaged : damages) {
            const std::string path = dir / "damaged";
            kvtest::write_file(path, damaged);
            outcome broken = decode(path, decoder, d.threads);
            EXPECT_NE(broken.status, 0) << d.name;
            EXPECT_EQ(broken.state.marks.size(), d.marks.size() - 1) << d.name;
            if (!broken.state.marks.empty()) {
                EXPECT_EQ(broken.state.marks.back(), last_good) << d.name;
            }
        }
    }
}

}  // namespace
