// Scan and verification of the package as the installer starts: the reading
// is the package reader's; the reports, the progress line and the user's say
// after a failed check are the installer's.
#include <cstdio>
#include <ctime>

#include "format/reader.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/messages.hpp"

namespace kv::install {
namespace {

constexpr size_t CHECKSUM_CHUNK_SIZE = 1024;
// The records after the header are read in larger chunks: nothing is shown
// while they are checked, and for a package of hundreds of megabytes 1024-byte
// reads cost as much time in system calls as the checksum itself.
constexpr size_t RECORDS_CHECKSUM_CHUNK_SIZE = 64 * 1024;
constexpr int ANSWER_BUFFER_SIZE = 1024;

// A progress line on standard error at most once a second.
struct progress_clock {
    time_t last_report;
};

void report_progress(void *context, uint64_t processed, uint64_t total) {
    auto *clock = static_cast<progress_clock *>(context);
    time_t now = std::time(nullptr);
    if (installer.quiet_output || now == clock->last_report) return;
    std::fprintf(stderr, "(processing .. %ld%% complete)\n", static_cast<long>(processed * 100 / total));
    clock->last_report = now;
}

// Feeds the installer program (everything before the marker) to the CRC,
// with progress, and ends the progress display with a line feed.
void checksum_installer_program(format::package_crc *crc, uint64_t marker_offset,
                                format::chunk_buffer chunk) {
    progress_clock clock = {std::time(nullptr)};
    format::crc_feed_file(crc, installer.package_fd, 0, marker_offset, chunk, report_progress, &clock);
    if (!installer.quiet_output) std::fputc('\n', stderr);
}

// Reads the header at marker_offset; a package without one ends here.
void read_package_header(uint64_t marker_offset, format::package_header *header) {
    switch (format::read_header(installer.package_fd, marker_offset, header)) {
    case format::HEADER_OK: return;
    case format::HEADER_SHORT: std::fputs("Error reading package header\n", stderr); break;
    case format::HEADER_NO_MARKER: std::fputs("Cannot locate package payload.\n", stderr); break;
    }
    installer_abort();
}

// Under "-gz" standard output carries nothing but archive data, so the
// reports of a failed check go to standard error instead.
FILE *report_stream() { return installer.archive_to_stdout ? stderr : stdout; }

// An unattended run reads nothing from standard input, so nobody can say to
// go on: it stops before any record is carried out.
[[noreturn]] void stop_unattended_run() {
    std::fflush(report_stream());
    std::fputs("kvinstall: the package is damaged; nothing was installed (an unattended run does not go on "
               "past a failed check)\n",
               stderr);
    installer_abort();
}

// After a failed check: only the Enter key alone lets the installation go on.
// Going on installs a package known to be damaged: the verdict will say so.
void ask_to_continue() {
    char answer[ANSWER_BUFFER_SIZE];
    if (!std::fgets(answer, sizeof answer, stdin) || answer[0] != '\n') installer_abort();
    installer.install_failed = 1;
}

void check_size(uint64_t marker_offset, uint32_t payload_length) {
    if (format::package_size_matches(installer.package_size, marker_offset, payload_length)) return;
    std::fprintf(report_stream(),
                 "%s"
                 "    Package is corrupt - incorrect size detected.\n"
                 "    File size should be: %ld bytes\n"
                 "    Actual size        : %ld bytes\n",
                 REPORT_ERROR_HEADING,
                 static_cast<long>(marker_offset + payload_length),
                 static_cast<long>(installer.package_size));
    if (installer.target_dir) stop_unattended_run();
    std::fputs(PRESS_ENTER_PROMPT, report_stream());
    std::fflush(report_stream());
    ask_to_continue();
}

void check_crc(uint32_t package_crc, uint32_t computed_crc) {
    if (computed_crc == package_crc) return;
    std::fprintf(report_stream(),
                 "%s"
                 "    Package is corrupt - file has failed checksum.\n"
                 "    Expected CRC: %08lx Calculated: %08lx\n",
                 REPORT_ERROR_HEADING, static_cast<unsigned long>(package_crc),
                 static_cast<unsigned long>(computed_crc));
    std::fflush(report_stream());
    if (installer.target_dir) stop_unattended_run();
    std::fputs(PRESS_ENTER_PROMPT, stderr);
    ask_to_continue();
}

}  // namespace

uint64_t verify_package() {
    unsigned char buffer[CHECKSUM_CHUNK_SIZE];
    const format::chunk_buffer chunk = {buffer, sizeof buffer};
    uint64_t marker_offset = format::find_marker(installer.package_fd, installer.package_size);

    format::package_crc crc;
    checksum_installer_program(&crc, marker_offset, chunk);
    format::package_header header;
    read_package_header(marker_offset, &header);
    format::crc_feed_header(&crc, header.bytes);
    check_size(marker_offset, header.payload_length);
    // The rest of the file, from the byte after the header to its end.
    static unsigned char records_buffer[RECORDS_CHECKSUM_CHUNK_SIZE];
    format::crc_feed_file(&crc, installer.package_fd, marker_offset + format::PACKAGE_HEADER_SIZE,
                          UINT64_MAX, {records_buffer, sizeof records_buffer});
    check_crc(header.stored_crc, format::crc_value(crc));
    return marker_offset;
}

}  // namespace kv::install
