#include <cstdio>

#include "installer/command_line.hpp"
#include "installer/installer.hpp"
#include "installer/look_action.hpp"

int main(int argc, char **argv) {
    using namespace kv::install;
    const char *invocation_name = argc > 0 ? argv[0] : nullptr;
    const command_line line = parse_command_line(argc, argv);
    if (line.usage_error[0]) {
        std::fprintf(stderr, "%s: %s (try --help)\n", invocation_name ? invocation_name : "kvinstall",
                     line.usage_error);
        return 1;
    }
    installer.debug_pause = line.debug_pause;
    installer.archive_to_stdout = line.archive_to_stdout;
    installer.quiet_install = line.quiet_install;
    installer.package_path = line.package_path;
    installer.target_dir = line.target_dir;
    installer.quiet_output = line.quiet_output;
    installer.license_accepted = line.accept_license;
    // Looking inside the package replaces the installation.
    if (line.action != ACTION_INSTALL) return run_look_action(line, invocation_name);
    return kvinstall(0, invocation_name);
}
