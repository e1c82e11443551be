// Test inputs for the bzip2 decoders: compressed streams of chosen shapes and
// plain data of chosen kinds.
#pragma once

#include <bzlib.h>

#include <random>
#include <string>
#include <vector>

namespace kvtest {

// One stream at `level`; with `block_input` > 0, a block ends after every
// block_input bytes of input (a flush), which makes many small blocks.
inline std::string bz_compress(const std::string &plain, int level = 9, size_t block_input = 0) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, level, 0, 0) != BZ_OK) return {};
    std::string out;
    std::vector<char> window(1 << 16);
    auto drain = [&](int action, size_t from, size_t count) {
        s.next_in = const_cast<char *>(plain.data() + from);
        s.avail_in = static_cast<unsigned>(count);
        for (;;) {
            s.next_out = window.data();
            s.avail_out = static_cast<unsigned>(window.size());
            int code = BZ2_bzCompress(&s, action);
            out.append(window.data(), window.size() - s.avail_out);
            if (action == BZ_RUN && s.avail_in == 0) return;
            if (action == BZ_FLUSH && code == BZ_RUN_OK) return;
            if (action == BZ_FINISH && code == BZ_STREAM_END) return;
            if (code < 0) return;
        }
    };
    if (block_input == 0) {
        drain(BZ_RUN, 0, plain.size());
    } else {
        for (size_t at = 0; at < plain.size(); at += block_input)
            drain(BZ_FLUSH, at, std::min(block_input, plain.size() - at));
    }
    drain(BZ_FINISH, plain.size(), 0);
    BZ2_bzCompressEnd(&s);
    return out;
}

// Text-like lines mixed with noise and short runs: compresses like real files.
inline std::string mixed_data(size_t size, unsigned seed = 1) {
    static const char *const words[] = {"install", "package", "record", "archive", "the", "of", "stream",
                                        "block",   "header",  "file",   "mode",    "size", "path", "value"};
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size) {
        switch (random() % 8) {
            case 0:
                for (int i = 20 + random() % 200; i > 0; --i) text.push_back(static_cast<char>(random()));
                break;
            case 1:
                text.append(4 + random() % 40, static_cast<char>(random()));
                break;
            default:
                for (int i = 3 + random() % 12; i > 0; --i) {
                    text += words[random() % (sizeof words / sizeof *words)];
                    text += ' ';
                }
                text += '\n';
        }
    }
    text.resize(size);
    return text;
}

inline std::string random_data(size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto &c : data) c = static_cast<char>(random());
    return data;
}

}  // namespace kvtest
