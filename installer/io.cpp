/*
 * Moves whole buffers through read and write, which may transfer less than asked, and ends the
 * process after fatal errors.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "installer/driver.hpp"

void installer_abort() {
    // exit() flushes standard output, so messages written before stay visible.
    std::exit(1);
}

size_t read_fully(int fd, void *buffer, size_t count) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(fd, bytes + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        // End of file and errors both give a short count, so callers compare the result with
        // count.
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
        // Stopping on zero as well keeps a write without progress from looping forever.
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}
