// Whole reads and writes on file descriptors: short transfers are retried,
// and so are calls interrupted by a signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Reads up to count bytes; returns the number read (less than count only at
// the end of the file or on an error).
size_t read_fully(int fd, void *buffer, size_t count);

// Writes count bytes; returns the number written (less than count only on an
// error).
size_t write_fully(int fd, const void *buffer, size_t count);

// Reads up to count bytes from `offset` without moving the descriptor's
// position (several threads may read one descriptor); returns the number read
// (less than count only at the end of the file or on an error).
size_t pread_fully(int fd, void *buffer, size_t count, uint64_t offset);

}  // namespace kv
