#include <unistd.h>

#include <cstdio>

#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/records.hpp"
#include "lib/byteorder/byteorder.hpp"

namespace {

void dispatch_record(uint8_t type, uint32_t length) {
    switch (type) {
    case RECORD_WELCOME: handle_welcome_record(length); break;
    case RECORD_ARCHIVE:
    case RECORD_ARCHIVE_ALT: handle_archive_record(length); break;
    case RECORD_EMBEDDED_PROGRAM: handle_embedded_program_record(length); break;
    case RECORD_SETUP_SCRIPT: handle_setup_script_record(length); break;
    case RECORD_ENVIRONMENT: handle_environment_record(length); break;
    default:
        std::fflush(stdout);
        std::fputs("Unexpected error in package file\n", stderr);
        installer_abort();
    }
}

}  // namespace

void walk_records(uint64_t first_record) {
    // install_failed may already be set: going on past a failed size or CRC
    // check means the installation cannot be called a success.
    // 64-bit offsets: a length that reaches past the end of the file moves the
    // offset past the size and ends the walk instead of wrapping around.
    uint64_t offset = first_record;
    while (offset < installer.package_size) {
        unsigned char head[RECORD_HEAD_SIZE];
        if (::lseek(installer.package_fd, static_cast<off_t>(offset), SEEK_SET) < 0 ||
            read_fully(installer.package_fd, head, sizeof head) < sizeof head) {
            std::fflush(stdout);
            std::fputs("Error extracting package -- premature EOF detected.\n", stderr);
            installer_abort();
        }
        uint32_t length = kv::LGET32(head);
        uint8_t type = head[4];
        // Handlers start at the first body byte, where the read left the file.
        dispatch_record(type, length);
        offset += RECORD_HEAD_SIZE + static_cast<uint64_t>(length);
    }
    if (!installer.archive_to_stdout)
        std::puts(installer.install_failed ? "ERROR: Installation failed."
                                           : "Installation successfully completed.");
}
