// The package marker: the only place that knows its bytes.
#include <unistd.h>

#include <cstring>

#include "format/reader.hpp"
#include "lib/io/fd_io.hpp"

namespace kv::format {
namespace {

// A program that links this module must never hold the marker in one piece
// (the installer looks for its first occurrence in its own file). The two
// halves are kept apart, the second one stored complemented, and both are
// read through volatile storage so that no optimiser can fold them into one
// constant.
constexpr size_t MARKER_HEAD_SIZE = 8;  // 0x01 "Install"
constexpr size_t MARKER_TAIL_SIZE = 6;  // 0x07 "Magic"
static_assert(MARKER_HEAD_SIZE + MARKER_TAIL_SIZE == PACKAGE_MARKER_SIZE);

volatile const unsigned char marker_head[MARKER_HEAD_SIZE + 1] = {0x01, 'I', 'n', 's', 't',
                                                                  'a',  'l', 'l', 0x00};
volatile const unsigned char marker_tail_complemented[MARKER_TAIL_SIZE] = {
    static_cast<unsigned char>(~0x07), static_cast<unsigned char>(~'M'),
    static_cast<unsigned char>(~'a'),  static_cast<unsigned char>(~'g'),
    static_cast<unsigned char>(~'i'),  static_cast<unsigned char>(~'c')};

constexpr size_t SEARCH_CHUNK_SIZE = 1024;

}  // namespace

void assemble_marker(unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE]) {
    // The first part, stored and terminated...
    size_t length = 0;
    while (marker_head[length] != 0) {
        marker[length] = marker_head[length];
        ++length;
    }
    marker[length] = 0;
    // ...and the second part appended at its end.
    for (size_t i = 0; i < MARKER_TAIL_SIZE; ++i)
        marker[length + i] = static_cast<unsigned char>(~marker_tail_complemented[i]);
    marker[length + MARKER_TAIL_SIZE] = 0;
}

uint64_t find_marker(int fd, uint64_t file_size) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    constexpr uint64_t m = PACKAGE_MARKER_SIZE;
    unsigned char chunk[SEARCH_CHUNK_SIZE];
    if (::lseek(fd, 0, SEEK_SET) < 0) return 0;
    uint64_t pos = 0;  // bytes consumed: the file offset just after the chunk
    for (;;) {
        const uint64_t n = read_fully(fd, chunk, sizeof chunk);
        if (n == 0) return 0;
        pos += n;
        uint64_t k = 0;
        for (;;) {
            const void *hit = std::memchr(chunk + k, marker[0], n - k);
            if (!hit) break;  // next chunk
            k = static_cast<uint64_t>(static_cast<const unsigned char *>(hit) - chunk);
            const uint64_t candidate = pos - (n - k);
            if (k + m > n) {
                // The candidate runs past the chunk: re-read so that the next
                // chunk begins with it, if the file is long enough to hold a
                // marker there (the candidate's own end counts, not the
                // chunk's). A candidate that already begins the chunk cannot
                // fit in the file (a short read at its end); re-reading would
                // only loop.
                if (file_size < candidate + m || k == 0) return 0;
                pos = candidate;
                if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return 0;
                break;
            }
            if (std::memcmp(chunk + k, marker, m) == 0) return candidate;
            if (++k >= n) break;
        }
    }
}

bool contains_marker(const void *bytes, size_t count) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t at = 0; at + PACKAGE_MARKER_SIZE <= count; ++at) {
        const void *hit = std::memchr(p + at, marker[0], count - at);
        if (!hit) return false;
        at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - p);
        if (at + PACKAGE_MARKER_SIZE > count) return false;
        if (std::memcmp(p + at, marker, PACKAGE_MARKER_SIZE) == 0) return true;
    }
    return false;
}

void init_header(unsigned char header[PACKAGE_HEADER_SIZE]) {
    std::memset(header, 0, PACKAGE_HEADER_SIZE);
    // The marker and its terminator: the header begins with the marker string.
    assemble_marker(header);
}

}  // namespace kv::format
