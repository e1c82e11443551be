/*
 * Writes and reads hexadecimal key files, signs a package file in place and checks such a
 * signature. Signing and checking both hash the file through hash_message, so they must agree on
 * what the signed message is. sign_package works in a fixed order: scan, hash, write the signature
 * block, scan again, write the CRC. check_signature changes nothing in the file and gives its
 * result as a verdict.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "format/reader.hpp"
#include "lib/byteorder/byteorder.hpp"
#include "lib/io/fd_io.hpp"
#include "report.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

constexpr size_t CHUNK_SIZE = 64 * 1024;

bool sodium_ready() {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls do no harm.
    if (sodium_init() < 0) return fail("cannot initialise libsodium");
    return true;
}

bool write_key_file(const std::string &path, const unsigned char *key, size_t size, mode_t mode) {
    // Two digits for each byte and one place for the zero that sodium_bin2hex puts at the end,
    // which the line feed then replaces. A 32-byte key thus makes a file of 65 bytes.
    std::string text(2 * size + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), key, size);
    text.back() = '\n';
    // O_EXCL makes an existing name an error, so a key already there is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
    // The umask may have taken bits from the mode given to open; fchmod sets it exactly.
    bool written = ::fchmod(fd, mode) == 0 && kv::write_fully(fd, text.data(), text.size()) == text.size();
    // For a secret key this text is as sensitive as the key itself, so it is wiped before its
    // memory is released.
    sodium_memzero(text.data(), text.size());
    // A write error may show up only on closing, so a failed close counts as a failed write.
    if (::close(fd) != 0) written = false;
    if (!written) {
        ::unlink(path.c_str());
        return fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
    return true;
}

bool read_key_file(const std::string &path, unsigned char *key, size_t size, const char *kind) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    // Holds the 128 digits of a secret key, a line feed and a closing zero, 130 bytes in all; the
    // 64 digits of a public key fit as well.
    char text[2 * SECRET_KEY_SIZE + 2] = {};
    size_t got = kv::read_fully(fd, text, sizeof text - 1);
    ::close(fd);
    // Line ends are not counted, so a file with or without a final line feed is accepted.
    size_t length = got;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    size_t decoded = 0;
    // The length is compared first, so a key of the other kind is refused before decoding. No
    // characters to skip are named, so a blank between digits is an error too.
    bool ok = length == 2 * size &&
              sodium_hex2bin(key, size, text, length, nullptr, &decoded, nullptr) == 0 && decoded == size;
    sodium_memzero(text, sizeof text);
    if (!ok) return fail("%s is not a %s key file (%zu hexadecimal digits expected)", path.c_str(), kind, 2 * size);
    return true;
}

struct prehash {
    crypto_sign_state state;
};

void feed_prehash(void *context, const unsigned char *bytes, size_t count) {
    crypto_sign_update(&static_cast<prehash *>(context)->state, bytes, count);
}

// Starts the pre-hashed signature over the signed message of the file.
bool hash_message(int fd, uint64_t marker_offset, uint64_t file_size, prehash *hash) {
    std::vector<unsigned char> chunk(CHUNK_SIZE);
    crypto_sign_init(&hash->state);
    return feed_signed_message(fd, marker_offset, file_size, {chunk.data(), chunk.size()}, feed_prehash, hash);
}

bool write_at(int fd, const std::string &path, uint64_t offset, const void *bytes, size_t count) {
    auto *p = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        ssize_t done = ::pwrite(fd, p, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        // A result of zero is treated as a failure, since trying again might never end.
        if (done <= 0) return fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
        p += done;
        offset += static_cast<uint64_t>(done);
        count -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

secret_key_buffer::~secret_key_buffer() { sodium_memzero(bytes, sizeof bytes); }

bool generate_key_pair(const std::string &name) {
    if (!sodium_ready()) return false;
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // These tie the sizes of the package format and the key files to those of libsodium; a
    // mismatch stops the build.
    static_assert(crypto_sign_PUBLICKEYBYTES == SIGNATURE_PUBLIC_KEY_SIZE);
    static_assert(crypto_sign_SECRETKEYBYTES == SECRET_KEY_SIZE);
    static_assert(crypto_sign_BYTES == SIGNATURE_BYTES);
    crypto_sign_keypair(public_key, secret_key);
    const std::string secret_path = name + ".key", public_path = name + ".pub";
    struct stat status;
    // Looked at before the secret key is written, so an existing public file does not leave a lone
    // secret file behind. lstat also counts a dangling link as existing.
    if (::lstat(public_path.c_str(), &status) == 0)
        return fail("%s exists; remove it or choose another name", public_path.c_str());
    bool ok = write_key_file(secret_path, secret_key, sizeof secret_key, 0600);
    sodium_memzero(secret_key, sizeof secret_key);
    if (!ok) return false;
    // Both files are made or neither: without its public half the new secret file is removed
    // again.
    if (!write_key_file(public_path, public_key, sizeof public_key, 0644)) {
        ::unlink(secret_path.c_str());
        return false;
    }
    return true;
}

bool load_secret_key(const std::string &path, unsigned char key[SECRET_KEY_SIZE]) {
    return read_key_file(path, key, SECRET_KEY_SIZE, "secret");
}

bool load_public_key(const std::string &path, unsigned char key[SIGNATURE_PUBLIC_KEY_SIZE]) {
    return read_key_file(path, key, SIGNATURE_PUBLIC_KEY_SIZE, "public");
}

bool sign_package(int fd, const std::string &path, const unsigned char secret_key[SECRET_KEY_SIZE],
                  bool being_built) {
    if (!sodium_ready()) return false;
    struct stat status;
    if (::fstat(fd, &status) != 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    const uint64_t file_size = static_cast<uint64_t>(status.st_size);
    // Only an intact package is signed: a signature must not vouch for damage.
    std::vector<unsigned char> chunk(CHUNK_SIZE);
    package_scan scan;
    scan_package(fd, file_size, {chunk.data(), chunk.size()}, &scan);
    if (scan.marker_offset == 0 || scan.header != HEADER_OK)
        return fail("%s is not a package (no package header found)", path.c_str());
    if (!scan.size_ok) return fail("%s is damaged: its size does not match its header", path.c_str());
    if (!being_built && !scan.crc_ok) return fail("%s is damaged: it fails its CRC check", path.c_str());
    const uint64_t marker_offset = scan.marker_offset;
    package_header &header = scan.header_fields;

    prehash hash;
    // Hashed before the signature and the CRC go into the header, while check_signature hashes
    // after that. The signed message must therefore not depend on either field, or no signature
    // would ever match.
    if (!hash_message(fd, marker_offset, file_size, &hash)) return fail("cannot read %s", path.c_str());
    signature_block block;
    // The secret key of libsodium ends with the public key.
    std::memcpy(block.public_key, secret_key + SECRET_KEY_SIZE - SIGNATURE_PUBLIC_KEY_SIZE,
                SIGNATURE_PUBLIC_KEY_SIZE);
    crypto_sign_final_create(&hash.state, block.signature, nullptr, secret_key);
    write_signature_block(header.bytes, block);
    // Only the reserved part of the header is written back, so its other fields stay as they are
    // on disk.
    if (!write_at(fd, path, marker_offset + HEADER_RESERVED_OFFSET, header.bytes + HEADER_RESERVED_OFFSET,
                  HEADER_RESERVED_SIZE))
        return false;

    // The CRC of the final file, signature included.
    scan_package(fd, file_size, {chunk.data(), chunk.size()}, &scan);
    // crc_ok is not asked for here, because the CRC field still dates from before the signature
    // was written.
    if (scan.header != HEADER_OK) return fail("cannot read back %s", path.c_str());
    unsigned char field[HEADER_CRC_SIZE];
    kv::LPUT32(field, static_cast<int>(scan.computed_crc));
    // This has to be the last write: the CRC covers the signature, so a block written later would
    // make it stale.
    return write_at(fd, path, marker_offset + HEADER_PACKAGE_CRC_OFFSET, field, sizeof field);
}

signature_verdict check_signature(int fd, uint64_t marker_offset, uint64_t file_size,
                                  const unsigned char header[PACKAGE_HEADER_SIZE],
                                  const unsigned char trusted_key[SIGNATURE_PUBLIC_KEY_SIZE]) {
    signature_block block;
    // The cheap answers come first. An unsigned package, a malformed block or another key is
    // settled from the header, without reading the whole file.
    switch (read_signature_block(header, &block)) {
    case SIGNATURE_NONE: return SIGNATURE_ABSENT;
    case SIGNATURE_MALFORMED: return SIGNATURE_INVALID;
    case SIGNATURE_PRESENT: break;
    }
    // A check that cannot be carried out counts as failed, here and when the file cannot be
    // hashed.
    if (sodium_init() < 0) return SIGNATURE_INVALID;
    if (sodium_memcmp(block.public_key, trusted_key, SIGNATURE_PUBLIC_KEY_SIZE) != 0) return SIGNATURE_OTHER_KEY;
    prehash hash;
    if (!hash_message(fd, marker_offset, file_size, &hash)) return SIGNATURE_INVALID;
    // Checked with the trusted key, never with the one the package names.
    return crypto_sign_final_verify(&hash.state, block.signature, trusted_key) == 0 ? SIGNATURE_VALID
                                                                                   : SIGNATURE_INVALID;
}

}  // namespace kvpack
