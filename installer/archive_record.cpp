// Archive records (types 2 and 10): a bzip2-compressed tar stream, unpacked
// below the working directory, or under "-gz" copied to standard output.
#include <cstdio>

#include "extract/extract.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/records.hpp"

namespace kv::install {

void handle_archive_record(uint32_t length) {
    namespace ex = kv::extract;
    if (!installer.archive_to_stdout && !installer.quiet_output) std::putchar('\n');
    ex::extraction.quiet = installer.quiet_output != 0;

    // A damaged stream, or an entry that did not reach its file whole, leaves
    // the installation incomplete.
    ex::record_result result =
        installer.archive_to_stdout ? ex::copy_archive_record(ex::extraction, installer.package_fd, length)
                                    : ex::unpack_archive_record(ex::extraction, installer.package_fd, length);
    // Under "-gz" the archive is the output: a reader that did not get all of
    // it must not be handed the rest, nor a success.
    if (result == ex::RECORD_DECODER_UNAVAILABLE || result == ex::RECORD_OUTPUT_FAILED) installer_abort();
    if (result != ex::RECORD_WHOLE) installer.install_failed = 1;
}

}  // namespace kv::install
