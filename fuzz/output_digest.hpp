// What the decompression fuzz targets compare of an output: its length and an
// FNV-1a hash of its first LIMIT bytes (comparing all of a long output would
// make every run slow).
#pragma once

#include <cstddef>
#include <cstdint>

template <uint64_t LIMIT>
struct OutputDigest {
    uint64_t hash = 14695981039346656037u;
    uint64_t total = 0;

    void add(const char *bytes, size_t count) {
        for (size_t i = 0; i < count && total + i < LIMIT; ++i)
            hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211u;
        total += count;
    }
};
