/*
 * Opens input files and reads them through one descriptor, refusing those that changed since they
 * were looked at. A caller may keep an identity_of result from its first look and give it to
 * input_open, which compares it with the opened file. input_read_all then holds the content to the
 * size recorded at opening. The input_file owns the descriptor throughout and closes it on
 * destruction or when another is moved in.
 */
#include "input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "report.hpp"

namespace kvpack {
namespace {

constexpr size_t READ_CHUNK = 64 * 1024;

// With O_NOFOLLOW, open reports a symbolic link in the last component as ELOOP, hence the message
// of its own.
bool refuse_open(const std::string &path, int error) {
    if (error == ELOOP) return fail("%s became a symbolic link after it was looked at; not packed", path.c_str());
    return fail("cannot read %s: %s", path.c_str(), std::strerror(error));
}

}  // namespace

file_identity identity_of(const struct stat &status) {
    return {status.st_dev, status.st_ino, static_cast<uint64_t>(status.st_size)};
}

// The source is left with fd -1, so that only one of the two objects closes the descriptor.
input_file::input_file(input_file &&other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), size(other.size) {}

input_file &input_file::operator=(input_file &&other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
        size = other.size;
    }
    return *this;
}

input_file::~input_file() {
    if (fd >= 0) ::close(fd);
}

bool input_open(const std::string &path, const file_identity *seen, bool follow_link, input_file *file) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
    // below anyway. Regular files ignore the flag, which is cleared all the same.
    int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return refuse_open(path, errno);
    // Ownership passes to opened at once, so each refusal below closes the descriptor, and the
    // caller's file stays untouched until all checks have passed.
    input_file opened;
    opened.fd = fd;
    opened.path = path;
    struct stat status;
    // fstat looks at the open descriptor, not the path, so a swap of the name after open cannot
    // affect the checks.
    if (::fstat(fd, &status) != 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("%s is not a regular file", path.c_str());
    if (seen && (status.st_dev != seen->device || status.st_ino != seen->inode))
        return fail("%s was replaced by another file after it was looked at; not packed", path.c_str());
    if (seen && static_cast<uint64_t>(status.st_size) != seen->size)
        return fail("%s changed its size after it was looked at; not packed", path.c_str());
    int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    opened.size = static_cast<uint64_t>(status.st_size);
    *file = std::move(opened);
    return true;
}

bool input_read_all(const input_file &file, bool (*sink)(void *context, const void *bytes, size_t count),
                    void *context) {
    // A file of 100000 bytes arrives as 65536, then 34464, then 0, which ends the loop. One byte
    // of growth makes the second read 34465 and fails before sink sees that piece; earlier pieces
    // have already been handed over, so a caller must discard its output on failure.
    unsigned char chunk[READ_CHUNK];
    uint64_t offset = 0;
    for (;;) {
        // One byte past the expected end is asked for, so that growth shows.
        ssize_t got = ::pread(file.fd, chunk, sizeof chunk, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("cannot read %s: %s", file.path.c_str(), std::strerror(errno));
        if (got == 0) break;
        auto count = static_cast<uint64_t>(got);
        if (offset + count > file.size)
            return fail("%s grew while it was being packed; not packed", file.path.c_str());
        if (!sink(context, chunk, static_cast<size_t>(got))) return false;
        offset += count;
    }
    if (offset < file.size) return fail("%s shrank while it was being packed; not packed", file.path.c_str());
    return true;
}

}  // namespace kvpack
