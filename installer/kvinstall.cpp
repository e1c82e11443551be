#include <cstdlib>

#include "format/package_format.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/interrupt.hpp"
#include "installer/license.hpp"

namespace kv::install {

int kvinstall(int32_t flags, const char *invocation_name) {
    start_up(flags, invocation_name);
    install_interrupt_handlers();
    uint64_t header_offset = verify_package();
    installer.package_offset = header_offset;
    // Before the target directory is made: a refused license leaves nothing behind.
    accept_license(header_offset + format::PACKAGE_HEADER_SIZE);
    enter_target_dir();
    walk_records(header_offset + format::PACKAGE_HEADER_SIZE);
    // Whoever runs the package (a script, a CI job, a configuration tool)
    // learns of a failed installation from the status as well as the verdict.
    return installer.install_failed ? INSTALL_FAILED_STATUS : 0;
}

void installer_abort() {
    // exit() flushes standard output, so messages written before stay visible.
    std::exit(1);
}

}  // namespace kv::install
