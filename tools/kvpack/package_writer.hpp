// Writes one installer file: the installer program (stub), the package header
// and the records, then the CRC of the whole file. Everything goes to a
// temporary file beside the output, which is renamed into place only when the
// package is complete, so that a failure never leaves a partial output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/package_format.hpp"
#include "input_file.hpp"
#include "lib/signal/cleanup_registry.hpp"
#include "report.hpp"

namespace kvpack {

struct package_writer {
    std::string output_path;
    std::string temp_path;
    int cleanup_slot = kv::CLEANUP_NO_SLOT;  // temp_path in the cleanup registry, removed on an interrupt
    int fd = -1;
    uint64_t size = 0;           // bytes written so far
    uint64_t header_offset = 0;  // where the package header begins
    uint64_t record_offset = 0;  // head of the record being written
    bool in_record = false;
    // When set, the 64-byte secret key the package is signed with as it is finished.
    const unsigned char *signing_key = nullptr;
};

// Creates the temporary file and copies the stub and the package header.
// Refuses a stub that holds the marker (the installer would find it there).
bool package_begin(package_writer *writer, const std::string &output_path,
                   const std::string &stub_path);
// Appends bytes to the package; refuses to let it reach 4 GiB.
bool package_write(package_writer *writer, const void *bytes, size_t count);
// Appends the whole contents of an open file as it is.
bool package_write_file(package_writer *writer, const input_file &file);
// A record: its head (length patched in at the end), then body bytes.
bool package_begin_record(package_writer *writer, uint8_t type);
bool package_end_record(package_writer *writer);
// Patches the payload length, signs the package when asked, writes the CRC,
// sets mode 0755 and renames the temporary file to the output path.
bool package_finish(package_writer *writer);
// Removes the temporary file after a failure.
void package_abandon(package_writer *writer);

}  // namespace kvpack
