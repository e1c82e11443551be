// A file kvpack packs is looked at first (scan, size, checks) and read later.
// Between the two, whoever can write to the tree could swap it for a link to
// another file, a FIFO or a file of another size. Each file is therefore
// opened once, checked to be the very regular file that was looked at, and
// read to its end through that one descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvpack {

// What was seen of a file when it was looked at.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
};

file_identity identity_of(const struct stat &status);

// An open input file; closes its descriptor when it goes.
struct input_file {
    int fd = -1;
    std::string path;  // for messages
    uint64_t size = 0;

    input_file() = default;
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    input_file(input_file &&other) noexcept;
    input_file &operator=(input_file &&other) noexcept;
    ~input_file();
};

// Opens path for reading without blocking on a FIFO and, unless follow_link,
// without following a symbolic link in its last component. Refuses (with a
// message naming path) anything but a regular file, and, when seen is given,
// any file but the one seen (device and inode) or one whose size changed.
bool input_open(const std::string &path, const file_identity *seen, bool follow_link, input_file *file);

// Reads the whole file from its beginning through the descriptor and hands
// each piece to sink. Fails, naming the file, when it ends before or goes on
// after the size it had when it was opened, or when sink fails.
bool input_read_all(const input_file &file, bool (*sink)(void *context, const void *bytes, size_t count),
                    void *context);

}  // namespace kvpack
