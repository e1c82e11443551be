#include "package_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "lib/byteorder/byteorder.hpp"
#include "lib/crc/crc32.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/signal/cleanup_registry.hpp"
#include "signing.hpp"

namespace kvpack {

using namespace kv::format;

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;

// Writes at an absolute offset without touching writer->size, which lets the same helper append
// and patch earlier fields. The loop carries on after short writes and interrupted calls.
bool write_at(package_writer *writer, uint64_t offset, const void *bytes, size_t count) {
    auto *p = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        ssize_t done = ::pwrite(writer->fd, p, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return fail("cannot write %s: %s", writer->temp_path.c_str(), std::strerror(errno));
        p += done;
        offset += static_cast<uint64_t>(done);
        count -= static_cast<size_t>(done);
    }
    return true;
}

bool read_whole_file(const std::string &path, std::vector<unsigned char> *content) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    unsigned char chunk[COPY_CHUNK];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may overwrite errno, so the read error is saved first.
            int error = errno;
            ::close(fd);
            return fail("cannot read %s: %s", path.c_str(), std::strerror(error));
        }
        if (got == 0) break;
        content->insert(content->end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

// CRC-32 of the whole temporary file as it stands (CRC field still zero).
bool append(package_writer *writer, const void *bytes, size_t count) {
    if (!write_at(writer, writer->size, bytes, count)) return false;
    writer->size += count;
    return true;
}

// Reads the file back instead of summing during the writes, because lengths are patched into bytes
// already written. Each call to crc32_accum passes just the next chunk, so the running state lives
// in that function, and the call with a null pointer resets it.
bool checksum_file(package_writer *writer, uint32_t *crc) {
    unsigned char chunk[COPY_CHUNK];
    *crc = kv::crc32_accum(nullptr, 0);
    uint64_t offset = 0;
    while (offset < writer->size) {
        // The last chunk may be short: 150000 bytes are read as 65536, 65536 and 18928.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, writer->size - offset));
        if (kv::pread_fully(writer->fd, chunk, wanted, offset) != wanted)
            return fail("cannot read back %s", writer->temp_path.c_str());
        *crc = kv::crc32_accum(chunk, static_cast<int32_t>(wanted));
        offset += wanted;
    }
    return true;
}

// The temporary file is gone (renamed into place or removed).
void forget_temporary(package_writer *writer) {
    kv::cleanup_unregister(writer->cleanup_slot);
    writer->cleanup_slot = kv::CLEANUP_NO_SLOT;
    writer->temp_path.clear();
}

// "out/setup" gives "out", "/setup" gives "/", and a bare "setup" gives ".".
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool package_begin(package_writer *writer, const std::string &output_path,
                   const std::string &stub_path) {
    std::vector<unsigned char> stub;
    if (!read_whole_file(stub_path, &stub)) return false;
    if (kv::format::contains_marker(stub.data(), stub.size()))
        return fail("stub %s contains the package marker; the installer would take it for the package",
                    stub_path.c_str());

    writer->output_path = output_path;
    std::string base = output_path.substr(output_path.rfind('/') + 1);
    writer->temp_path = directory_of(output_path) + "/." + base + ".kvpack-XXXXXX";
    {
        // Registered in the same breath as it is made, so that no interrupt
        // can leave it behind.
        kv::cleanup_hold hold;
        writer->fd = ::mkstemp(writer->temp_path.data());
        if (writer->fd >= 0) writer->cleanup_slot = kv::cleanup_register(writer->temp_path.c_str(), kv::CLEANUP_FILE);
    }
    if (writer->fd < 0) {
        writer->temp_path.clear();
        return fail("cannot create a temporary file beside %s: %s", output_path.c_str(),
                    std::strerror(errno));
    }
    writer->size = 0;
    if (!append(writer, stub.data(), stub.size())) return false;

    unsigned char header[PACKAGE_HEADER_SIZE];
    kv::format::init_header(header);
    // Length and CRC are patched in at the end.
    writer->header_offset = writer->size;
    return package_write(writer, header, sizeof header);
}

bool package_write(package_writer *writer, const void *bytes, size_t count) {
    // Counts from the package header, so the stub's size does not use up the limit.
    if (writer->size + count - writer->header_offset >= PACKAGE_SIZE_LIMIT)
        return fail("the package reaches 4 GiB, more than its 32-bit length field can hold");
    return append(writer, bytes, count);
}

bool package_write_file(package_writer *writer, const input_file &file) {
    // The lambda captures nothing; the writer travels through the context pointer, and each piece
    // passes the size check in package_write.
    auto sink = [](void *context, const void *bytes, size_t count) {
        return package_write(static_cast<package_writer *>(context), bytes, count);
    };
    return input_read_all(file, sink, writer);
}

bool package_begin_record(package_writer *writer, uint8_t type) {
    // The four zero bytes hold the place of the length until package_end_record.
    unsigned char head[RECORD_HEAD_SIZE] = {0, 0, 0, 0, type};
    writer->record_offset = writer->size;
    writer->in_record = true;
    return package_write(writer, head, sizeof head);
}

bool package_end_record(package_writer *writer) {
    // The length covers the body alone: 20 bytes written after the head store 20.
    uint64_t length = writer->size - writer->record_offset - RECORD_HEAD_SIZE;
    unsigned char field[4];
    kv::LPUT32(field, static_cast<int>(static_cast<uint32_t>(length)));
    writer->in_record = false;
    return write_at(writer, writer->record_offset, field, sizeof field);
}

bool package_finish(package_writer *writer) {
    unsigned char field[4];
    kv::LPUT32(field, static_cast<int>(static_cast<uint32_t>(writer->size - writer->header_offset)));
    if (!write_at(writer, writer->header_offset + HEADER_PAYLOAD_LENGTH_OFFSET, field, sizeof field))
        return false;
    if (writer->signing_key) {
        // Signing writes the CRC of the signed file itself.
        if (!sign_package(writer->fd, writer->temp_path, writer->signing_key, true)) return false;
    } else {
        uint32_t crc = 0;
        if (!checksum_file(writer, &crc)) return false;
        kv::LPUT32(field, static_cast<int>(crc));
        if (!write_at(writer, writer->header_offset + HEADER_PACKAGE_CRC_OFFSET, field, sizeof field))
            return false;
    }
    if (::fchmod(writer->fd, 0755) != 0)
        return fail("cannot finish %s: %s", writer->temp_path.c_str(), std::strerror(errno));
    int fd = writer->fd;
    writer->fd = -1;
    if (::close(fd) != 0) return fail("cannot finish %s: %s", writer->temp_path.c_str(), std::strerror(errno));
    {
        // An interrupt now either removes the temporary file or finds the
        // package in place.
        kv::cleanup_hold hold;
        if (::rename(writer->temp_path.c_str(), writer->output_path.c_str()) != 0)
            return fail("cannot create %s: %s", writer->output_path.c_str(), std::strerror(errno));
        forget_temporary(writer);
    }
    return true;
}

void package_abandon(package_writer *writer) {
    if (writer->fd >= 0) ::close(writer->fd);
    writer->fd = -1;
    kv::cleanup_hold hold;
    if (!writer->temp_path.empty()) ::unlink(writer->temp_path.c_str());
    forget_temporary(writer);
}

}  // namespace kvpack
