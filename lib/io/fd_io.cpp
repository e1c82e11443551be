/*
 * Moves whole buffers through descriptors by repeating the system call for the part still open. A
 * short count covers both an error and, for reads, the end of the file, so the result alone does
 * not tell them apart.
 */
#include "lib/io/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kv {

size_t read_fully(int fd, void *buffer, size_t count) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(fd, bytes + done, count - done);
        // Tested before the break below, which would otherwise end the transfer on a mere
        // interruption.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t write_fully(int fd, const void *buffer, size_t count) {
    auto *bytes = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t put = ::write(fd, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}

size_t pread_fully(int fd, void *buffer, size_t count, uint64_t offset) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < count) {
        // pread leaves the position alone, so the offset advances by hand: from 100 with 30 bytes
        // done, the next call reads at 130.
        ssize_t got = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace kv
