// Ed25519 signatures of packages (libsodium): key pairs, signing a package
// file in place, checking a signature against a trusted public key.
//
// Key files are text: NAME.key holds the 64-byte secret key (which carries
// the public key too) as 128 hexadecimal digits and a line feed, mode 0600;
// NAME.pub holds the 32-byte public key as 64 digits and a line feed.
#pragma once

#include <cstdint>
#include <string>

#include "format/signature_block.hpp"

namespace kvpack {

constexpr size_t SECRET_KEY_SIZE = 64;

// A secret key held in memory, wiped when it goes on every way out of its
// scope (with a wipe the compiler may not drop as a dead store).
struct secret_key_buffer {
    unsigned char bytes[SECRET_KEY_SIZE] = {};
    secret_key_buffer() = default;
    secret_key_buffer(const secret_key_buffer &) = delete;
    secret_key_buffer &operator=(const secret_key_buffer &) = delete;
    ~secret_key_buffer();
};

// Writes NAME.key and NAME.pub; refuses to replace existing files.
bool generate_key_pair(const std::string &name);
bool load_secret_key(const std::string &path, unsigned char key[SECRET_KEY_SIZE]);
bool load_public_key(const std::string &path, unsigned char key[kv::format::SIGNATURE_PUBLIC_KEY_SIZE]);

// Signs the package file open read-write on fd: writes the signature block
// into its header, then the CRC of the final file; any old signature is
// replaced. The package must pass the size rule, and its CRC check unless it
// is being_built (its CRC is not written yet).
bool sign_package(int fd, const std::string &path, const unsigned char secret_key[SECRET_KEY_SIZE],
                  bool being_built = false);

enum signature_verdict {
    SIGNATURE_VALID,      // made by the trusted key over this very file
    SIGNATURE_ABSENT,     // the package is unsigned
    SIGNATURE_INVALID,    // malformed, or does not match the file
    SIGNATURE_OTHER_KEY,  // well-formed, but made with another key
};

// Checks the signature of the package file open on fd against trusted_key.
signature_verdict check_signature(int fd, uint64_t marker_offset, uint64_t file_size,
                                  const unsigned char header[kv::format::PACKAGE_HEADER_SIZE],
                                  const unsigned char trusted_key[kv::format::SIGNATURE_PUBLIC_KEY_SIZE]);

}  // namespace kvpack
