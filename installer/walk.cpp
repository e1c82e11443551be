// The record walk: reads each record head through the package reader and
// hands the body to the handler of its type.
#include <cstdio>

#include "format/reader.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/receipt_keeper.hpp"
#include "installer/records.hpp"

namespace kv::install {
namespace {

void dispatch_record(uint8_t type, uint32_t length) {
    const format::record_type_info *row = format::record_type_find(type);
    if (!row) {
        std::fflush(stdout);
        std::fputs("Unexpected error in package file\n", stderr);
        installer_abort();
    }
    switch (row->kind) {
    case format::record_kind::welcome: handle_welcome_record(length); break;
    case format::record_kind::archive: handle_archive_record(length, row->codec); break;
    case format::record_kind::embedded_program: handle_embedded_program_record(length); break;
    case format::record_kind::setup_script: handle_setup_script_record(length, row->codec); break;
    case format::record_kind::environment: handle_environment_record(length); break;
    case format::record_kind::uninstall_script: handle_uninstall_script_record(length); break;
    // Accepted (or refused) before the first record was carried out.
    case format::record_kind::license: break;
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
        format::record_head head;
        if (!format::read_record_head(installer.package_fd, offset, &head)) {
            std::fflush(stdout);
            std::fputs("Error extracting package -- premature EOF detected.\n", stderr);
            installer_abort();
        }
        ++installer.record_index;
        // Handlers start at the first body byte, where the head's read left the file.
        dispatch_record(head.type, head.length);
        offset = format::next_record_offset(head);
    }
    finish_receipt();
    if (!installer.archive_to_stdout)
        std::puts(installer.install_failed ? "ERROR: Installation failed."
                                           : "Installation successfully completed.");
}

}  // namespace kv::install
