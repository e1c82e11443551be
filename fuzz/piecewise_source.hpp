// The decoders' source as the fuzz targets drive it: the input's first four
// bytes give the sizes of the pieces in which the body is handed out
// (cycled; 0 means "as much as asked for"), the rest is the body. It notes
// whether the decoder asked again after it had been told the input ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct PiecewiseSource {
    const char *bytes = nullptr;
    size_t size = 0;
    size_t position = 0;
    uint8_t pieces[4] = {};
    unsigned piece_index = 0;
    bool ended = false;
    bool asked_after_end = false;

    // Inputs shorter than the four piece sizes are left to the caller.
    void start(const uint8_t *data, size_t data_size) {
        std::memcpy(pieces, data, 4);
        bytes = reinterpret_cast<const char *>(data + 4);
        size = data_size - 4;
    }

    int32_t read(char *buffer, int32_t capacity) {
        if (ended) asked_after_end = true;
        const size_t left = size - position;
        if (left == 0 || capacity <= 0) {
            ended = true;
            return 0;
        }
        size_t piece = pieces[piece_index++ % 4];
        if (piece == 0 || piece > static_cast<size_t>(capacity)) piece = static_cast<size_t>(capacity);
        if (piece > left) piece = left;
        std::memcpy(buffer, bytes + position, piece);
        position += piece;
        return static_cast<int32_t>(piece);
    }
};
