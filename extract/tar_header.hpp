// One tar header block (POSIX ustar, and the older GNU and v7 forms) read
// into a plain record, with the checks that decide whether a block is a
// header at all. Used by the installer's archive writer and by kvpack; it
// prints nothing and keeps no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::extract {

constexpr int TAR_BLOCK_SIZE = 512;
constexpr int TAR_NAME_SIZE = 100;
constexpr int TAR_LINK_NAME_SIZE = 100;
constexpr int TAR_PREFIX_SIZE = 155;
// prefix, "/", name and the terminator.
constexpr int TAR_FULL_NAME_SIZE = TAR_PREFIX_SIZE + 1 + TAR_NAME_SIZE + 1;

// Field positions in the block: offset and width.
constexpr int TAR_NAME_OFFSET = 0;
constexpr int TAR_MODE_OFFSET = 100;
constexpr int TAR_MODE_WIDTH = 8;
constexpr int TAR_SIZE_OFFSET = 124;
constexpr int TAR_SIZE_WIDTH = 12;
constexpr int TAR_CHECKSUM_OFFSET = 148;
constexpr int TAR_CHECKSUM_WIDTH = 8;
constexpr int TAR_TYPE_OFFSET = 156;
constexpr int TAR_LINK_NAME_OFFSET = 157;
constexpr int TAR_MAGIC_OFFSET = 257;
constexpr int TAR_PREFIX_OFFSET = 345;

// Type flags the callers look at.
constexpr char TAR_TYPE_REGULAR = '0';
constexpr char TAR_TYPE_REGULAR_OLD = '\0';
constexpr char TAR_TYPE_HARD_LINK = '1';
constexpr char TAR_TYPE_SYMLINK = '2';
constexpr char TAR_TYPE_DIRECTORY = '5';

enum tar_magic_kind : int {
    TAR_MAGIC_NONE,   // no magic: the original (v7) layout, no prefix
    TAR_MAGIC_USTAR,  // "ustar\0" "00": POSIX; the prefix field is part of the name
    TAR_MAGIC_GNU,    // "ustar  \0": GNU's own; the prefix area holds other things
};

enum tar_header_status : int {
    TAR_HEADER_OK,
    TAR_HEADER_END,           // a block of zero bytes: the end of the archive
    TAR_HEADER_BAD_CHECKSUM,  // the stored checksum is missing or matches neither sum
    TAR_HEADER_BAD_SIZE,      // the size is neither octal digits nor a positive base-256 number
};

struct tar_header {
    char name[TAR_NAME_SIZE + 1];           // the name field, terminated
    char prefix[TAR_PREFIX_SIZE + 1];       // the ustar prefix; empty unless magic is TAR_MAGIC_USTAR
    char full_name[TAR_FULL_NAME_SIZE];     // prefix "/" name when there is a prefix, else name
    char link_name[TAR_LINK_NAME_SIZE + 1]; // the link name field, terminated
    uint32_t mode;                          // permission bits (07777 at most)
    bool has_mode;                          // false when the mode field holds no octal number
    uint64_t size;                          // data bytes that follow the header
    char type_flag;
    tar_magic_kind magic;
};

// Reads a block. TAR_HEADER_OK fills every field of header; otherwise header
// is left as it was.
tar_header_status parse_tar_header(const unsigned char *block, tar_header *header);

// Whether every byte of the block is zero.
bool tar_block_is_zero(const unsigned char *block);

// Whether the stored checksum equals the sum of the block's bytes with the
// checksum field counted as blanks, taken as unsigned bytes or, as some old
// writers did, as signed ones.
bool tar_checksum_matches(const unsigned char *block);

// An octal number in text: leading blanks, at least one digit, then nothing
// but blanks and zero bytes to the end of the field.
bool parse_tar_octal(std::string_view field, uint64_t *value);

// A size or other large number: octal as above, or base 256 (the high bit of
// the first byte set, the rest big-endian); negative base-256 values and
// values beyond 63 bits are refused.
bool parse_tar_number(std::string_view field, uint64_t *value);

}  // namespace kv::extract
