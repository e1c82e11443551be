#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "lib/byteorder/byteorder.hpp"
#include "lib/crc/crc32.hpp"

namespace {

constexpr size_t CHECKSUM_CHUNK_SIZE = 1024;
constexpr int ANSWER_BUFFER_SIZE = 1024;

// Feeds the installer program (everything before the marker) to the running
// CRC, with a progress line on standard error at most once a second.
void checksum_installer_program(uint64_t marker_offset) {
    unsigned char chunk[CHECKSUM_CHUNK_SIZE];
    kv::crc32_accum(nullptr, 0);
    ::lseek(installer.package_fd, 0, SEEK_SET);
    time_t last_report = std::time(nullptr);
    uint64_t processed = 0;
    while (processed < marker_offset) {
        uint64_t left = marker_offset - processed;
        size_t wanted = left < sizeof chunk ? static_cast<size_t>(left) : sizeof chunk;
        size_t got = read_fully(installer.package_fd, chunk, wanted);
        if (got == 0) break;  // the file shrank under us; nothing more to feed
        kv::crc32_accum(chunk, static_cast<int32_t>(got));
        processed += got;
        time_t now = std::time(nullptr);
        if (now != last_report) {
            std::fprintf(stderr, "(processing .. %ld%% complete)\n",
                         static_cast<long>(processed * 100 / marker_offset));
            last_report = now;
        }
    }
    std::fputc('\n', stderr);
}

// Reads the header at marker_offset, checks that it begins with the marker,
// feeds it to the CRC with the CRC field zeroed, and returns the CRC of
// everything fed so far.
uint32_t read_package_header(uint64_t marker_offset, const unsigned char *marker,
                             uint32_t *payload_length, uint32_t *package_crc) {
    unsigned char header[PACKAGE_HEADER_SIZE];
    ::lseek(installer.package_fd, static_cast<off_t>(marker_offset), SEEK_SET);
    if (read_fully(installer.package_fd, header, sizeof header) < sizeof header) {
        std::fputs("Error reading package header\n", stderr);
        installer_abort();
    }
    if (std::memcmp(header, marker, PACKAGE_MARKER_BUFFER_SIZE) != 0) {
        std::fputs("Cannot locate package payload.\n", stderr);
        installer_abort();
    }
    *package_crc = kv::LGET32(header + HEADER_PACKAGE_CRC_OFFSET);
    std::memset(header + HEADER_PACKAGE_CRC_OFFSET, 0, 4);
    uint32_t crc = kv::crc32_accum(header, static_cast<int32_t>(sizeof header));
    *payload_length = kv::LGET32(header + HEADER_PAYLOAD_LENGTH_OFFSET);
    return crc;
}

// Feeds the rest of the file, from the current position, to the CRC.
uint32_t checksum_rest(uint32_t crc) {
    unsigned char chunk[CHECKSUM_CHUNK_SIZE];
    for (;;) {
        ssize_t got = ::read(installer.package_fd, chunk, sizeof chunk);
        if (got <= 0) return crc;
        crc = kv::crc32_accum(chunk, static_cast<int32_t>(got));
    }
}

// Under "-gz" standard output carries nothing but archive data, so the
// reports of a failed check go to standard error instead.
FILE *report_stream() { return installer.archive_to_stdout ? stderr : stdout; }

// After a failed check: only the Enter key alone lets the installation go on.
// Going on installs a package known to be damaged: the verdict will say so.
void ask_to_continue() {
    char answer[ANSWER_BUFFER_SIZE];
    if (!std::fgets(answer, sizeof answer, stdin) || answer[0] != '\n') installer_abort();
    installer.install_failed = 1;
}

void check_size(uint64_t marker_offset, uint32_t payload_length) {
    if (installer.package_size - marker_offset == payload_length) return;
    std::fprintf(report_stream(),
                 "\n*** Error:\n"
                 "    Package is corrupt - incorrect size detected.\n"
                 "    File size should be: %ld bytes\n"
                 "    Actual size        : %ld bytes\n"
                 "    Press <Enter> to continue: ",
                 static_cast<long>(static_cast<uint32_t>(marker_offset + payload_length)),
                 static_cast<long>(installer.package_size));
    std::fflush(report_stream());
    ask_to_continue();
}

void check_crc(uint32_t package_crc, uint32_t computed_crc) {
    if (computed_crc == package_crc) return;
    std::fprintf(report_stream(),
                 "\n*** Error:\n"
                 "    Package is corrupt - file has failed checksum.\n"
                 "    Expected CRC: %08lx Calculated: %08lx\n",
                 static_cast<unsigned long>(package_crc), static_cast<unsigned long>(computed_crc));
    std::fflush(report_stream());
    std::fputs("    Press <Enter> to continue: ", stderr);
    ask_to_continue();
}

}  // namespace

uint64_t verify_package() {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_package_marker(marker);
    uint64_t marker_offset =
        find_package_marker(installer.package_fd, installer.package_size, marker);
    checksum_installer_program(marker_offset);

    uint32_t payload_length = 0;
    uint32_t package_crc = 0;
    uint32_t crc = read_package_header(marker_offset, marker, &payload_length, &package_crc);
    check_size(marker_offset, payload_length);
    crc = checksum_rest(crc);
    check_crc(package_crc, crc);
    return marker_offset;
}
