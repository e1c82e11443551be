// Where a package carries its signature: the header's 128 reserved bytes,
// which the installer never reads. This module knows the layout and which
// bytes are signed; the cryptography is the signing tool's (kvpack).
//
// Layout of the reserved area (header offsets 44 to 171):
//   0   4  tag "KVSG"
//   4   1  version (1)
//   5   3  zero
//   8  32  the signer's Ed25519 public key
//  40  64  the Ed25519 signature (pre-hashed form, Ed25519ph)
// 104  24  zero
// An area of zero bytes only means that the package is unsigned.
//
// The signed message is the whole file, installer program included, with the
// header's CRC field and the whole reserved area taken as zero; the CRC is
// computed after signing, over the final file, so the installer's check holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/reader.hpp"

namespace kv::format {

constexpr size_t SIGNATURE_PUBLIC_KEY_SIZE = 32;
constexpr size_t SIGNATURE_BYTES = 64;
constexpr uint8_t SIGNATURE_VERSION = 1;

enum signature_state {
    SIGNATURE_NONE = 0,       // the reserved area is all zero
    SIGNATURE_PRESENT = 1,    // a block of a known version; not yet checked
    SIGNATURE_MALFORMED = 2,  // something else is there (another tag, version or layout)
};

struct signature_block {
    unsigned char public_key[SIGNATURE_PUBLIC_KEY_SIZE];
    unsigned char signature[SIGNATURE_BYTES];
};

// Reads the block from a header; the key and signature are filled only for
// SIGNATURE_PRESENT.
signature_state read_signature_block(const unsigned char header[PACKAGE_HEADER_SIZE],
                                     signature_block *block);

// Writes the block into a header's reserved area, zero filling the rest of it.
void write_signature_block(unsigned char header[PACKAGE_HEADER_SIZE], const signature_block &block);

// Feeds the signed message of the package file open on fd (header at
// marker_offset) to consume, chunk by chunk: the file with the CRC field and
// the reserved area zeroed. False when the file could not be read to its end.
using message_fn = void (*)(void *context, const unsigned char *bytes, size_t count);
bool feed_signed_message(int fd, uint64_t marker_offset, uint64_t file_size, chunk_buffer chunk,
                         message_fn consume, void *context);

// The public key as lower-case hexadecimal (64 digits and a zero byte).
constexpr size_t KEY_HEX_SIZE = 2 * SIGNATURE_PUBLIC_KEY_SIZE + 1;
void key_to_hex(const unsigned char key[SIGNATURE_PUBLIC_KEY_SIZE], char hex[KEY_HEX_SIZE]);

}  // namespace kv::format
