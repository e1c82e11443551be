// Reading a package file: the marker, the header, the package CRC and the
// record heads. Nothing here prints or ends the process; every step returns
// what it found, and the caller (the installer's verification and record
// walk, kvpack's list and verify) decides what to say and do about it.
//
// Reads go through read_fully into buffers the caller supplies, so the caller
// also chooses the chunk size (the installer reads 1024 bytes at a time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/package_format.hpp"

namespace kv::format {

// ---- Marker --------------------------------------------------------------

// Builds the marker in marker[0..14] (14 bytes and a zero byte) at run time,
// from two halves kept apart, so that no program that links this module holds
// the marker in one piece: the installer looks for the first occurrence of
// the marker in its own file.
void assemble_marker(unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE]);

// Offset of the first occurrence of the 14 marker bytes in the file open on
// fd, whose size is file_size, searched in 1024-byte chunks; 0 when there is
// none (the marker never begins at offset 0, where the installer program
// begins).
uint64_t find_marker(int fd, uint64_t file_size);

// Whether the bytes hold the marker anywhere (a stub must not).
bool contains_marker(const void *bytes, size_t count);

// A fresh header: the marker, its terminator, and zero everywhere else.
void init_header(unsigned char header[PACKAGE_HEADER_SIZE]);

// ---- Header --------------------------------------------------------------

struct package_header {
    unsigned char bytes[PACKAGE_HEADER_SIZE];  // as read, CRC field included
    uint32_t payload_length;  // header offset to the end of the file
    uint32_t stored_crc;      // the CRC-32 the file claims
};

enum header_status {
    HEADER_OK = 0,
    HEADER_SHORT = 1,      // fewer than 172 bytes could be read at the offset
    HEADER_NO_MARKER = 2,  // the bytes there do not begin with the marker string
};

// Reads and decodes the header at marker_offset.
header_status read_header(int fd, uint64_t marker_offset, package_header *header);

// The size rule: the file ends exactly payload_length bytes after the header.
bool package_size_matches(uint64_t file_size, uint64_t marker_offset, uint32_t payload_length);

// ---- Package CRC -----------------------------------------------------------

// The running CRC-32/BZIP2 of a file, fed piece by piece in file order.
struct package_crc {
    uint32_t reg = 0xFFFFFFFFu;  // raw register, not yet complemented
};

void crc_feed(package_crc *crc, const void *bytes, size_t count);
// The CRC of everything fed so far.
uint32_t crc_value(const package_crc &crc);
// Feeds the header with its CRC field taken as zero.
void crc_feed_header(package_crc *crc, const unsigned char header[PACKAGE_HEADER_SIZE]);

// Called after every chunk fed by crc_feed_file: bytes done of total.
using progress_fn = void (*)(void *context, uint64_t done, uint64_t total);

struct chunk_buffer {
    unsigned char *bytes;
    size_t size;
};

// Feeds `count` bytes of the file from offset `from` (count UINT64_MAX: up to
// the end of the file), chunk by chunk. Returns the number of bytes fed, less
// than count when the file ended or a read failed first.
uint64_t crc_feed_file(package_crc *crc, int fd, uint64_t from, uint64_t count, chunk_buffer chunk,
                       progress_fn progress = nullptr, void *progress_context = nullptr);

// ---- Record heads ----------------------------------------------------------

struct record_head {
    uint64_t offset;  // of the head; the body follows it
    uint32_t length;  // of the body
    uint8_t type;
};

inline uint64_t record_body_offset(const record_head &head) { return head.offset + RECORD_HEAD_SIZE; }
// Where the next head begins, computed without wrap-around.
inline uint64_t next_record_offset(const record_head &head) {
    return record_body_offset(head) + head.length;
}

// Reads the head at offset and leaves fd at the first body byte. False when
// five bytes could not be read there (the head is cut by the end of the file).
bool read_record_head(int fd, uint64_t offset, record_head *head);

// ---- The whole scan, without a dialogue ----------------------------------

// Everything the installer checks as it starts, found in one pass.
struct package_scan {
    uint64_t file_size;
    uint64_t marker_offset;  // 0: no marker
    header_status header;
    package_header header_fields;  // valid when header == HEADER_OK
    bool size_ok;
    uint32_t computed_crc;         // valid when header == HEADER_OK
    bool crc_ok;
};

// Finds the marker, reads the header, checks the size rule and computes the
// CRC of the whole file. The progress callback covers the whole file.
void scan_package(int fd, uint64_t file_size, chunk_buffer chunk, package_scan *scan,
                  progress_fn progress = nullptr, void *progress_context = nullptr);

// Walks the record heads of a scanned package from the first record. `visit`
// gets every head that fits in the file and returns false to stop. Returns
// false when a head is cut short by the end of the file (reported through
// *cut_offset, where it begins).
using record_visit_fn = bool (*)(void *context, const record_head &head);
bool for_each_record(int fd, uint64_t marker_offset, uint64_t file_size, record_visit_fn visit,
                     void *context, uint64_t *cut_offset = nullptr);

}  // namespace kv::format
