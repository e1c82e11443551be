#include "installer/driver.hpp"
#include "installer/installer.hpp"

int kvinstall(int32_t flags, const char *invocation_name) {
    start_up(flags, invocation_name);
    uint64_t header_offset = verify_package();
    walk_records(header_offset + PACKAGE_HEADER_SIZE);
    // Whoever runs the package (a script, a CI job, a configuration tool)
    // learns of a failed installation from the status as well as the verdict.
    return installer.install_failed ? INSTALL_FAILED_STATUS : 0;
}
