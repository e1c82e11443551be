#include "installer/driver.hpp"
#include "installer/installer.hpp"

int kvinstall(int32_t flags, const char *invocation_name) {
    start_up(flags, invocation_name);
    uint64_t header_offset = verify_package();
    enter_target_dir();
    walk_records(header_offset + PACKAGE_HEADER_SIZE);
    return 0;
}
