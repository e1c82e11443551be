// Archive records (types 2 and 10): a bzip2-compressed tar stream, unpacked
// below the working directory, or under "-gz" copied to standard output.
#include <cstdio>

#include "extract/extract.hpp"
#include "installer/installer.hpp"
#include "installer/records.hpp"

namespace kv::install {

void handle_archive_record(uint32_t length) {
    if (!installer.archive_to_stdout) std::putchar('\n');

    extraction.package_fd = installer.package_fd;
    start_compressed_record(length);
    archive_sink_begin();
    int32_t result = bzunzip(nullptr, record_source_read,
                             installer.archive_to_stdout ? stdout_sink_write : archive_sink_write);
    int unpacked = installer.archive_to_stdout ? 0 : archive_sink_finish();

    // A damaged stream, or an entry that did not reach its file whole, leaves
    // the installation incomplete. (Without its buffers the source delivers
    // nothing, which would otherwise pass for an empty record.)
    bool source_missing = length > 0 && !extraction.read_buffer;
    if (result != 0 || unpacked != 0 || source_missing) installer.install_failed = 1;
}

}  // namespace kv::install
