#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/command_line.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/lifecycle.hpp"
#include "installer/look_action.hpp"
#include "lib/string/terminal_text.hpp"

namespace {

using namespace kv::install;

// A usage error names what was typed, which may hold anything.
int report_usage_error(const char *invocation_name, const command_line &line) {
    std::fprintf(stderr, "%s: %s (try --help)\n", kv::escape_control_characters(invocation_name).c_str(),
                 kv::escape_control_characters(line.usage_error).c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *invocation_name = argc > 0 ? argv[0] : nullptr;
    std::string left_behind_name, left_behind_dir;
    // The uninstaller an installation leaves in DIR/.kvinstall/uninstall-NAME
    // is this program without a package: its own path names the package and
    // DIR.
    if (find_left_behind_identity(&left_behind_name, &left_behind_dir)) {
        const char *name = invocation_name ? invocation_name : "uninstall";
        const command_line line = parse_command_line(argc, argv, left_behind_dir.data());
        if (line.usage_error[0]) return report_usage_error(name, line);
        return run_left_behind(line, name, left_behind_name, left_behind_dir);
    }
    const command_line line = parse_command_line(argc, argv);
    if (line.usage_error[0]) return report_usage_error(invocation_name ? invocation_name : "kvinstall", line);
    installer.debug_pause = line.debug_pause;
    installer.archive_to_stdout = line.archive_to_stdout;
    installer.quiet_install = line.quiet_install;
    installer.package_path = line.package_path;
    installer.target_dir = line.target_dir;
    installer.quiet_output = line.quiet_output;
    installer.license_accepted = line.accept_license;
    // Looking inside the package, or at its installation, replaces the
    // installation.
    if (line.action == ACTION_STATUS || line.action == ACTION_UNINSTALL)
        return run_lifecycle_action(line, invocation_name);
    if (line.action != ACTION_INSTALL) return run_look_action(line, invocation_name);
    return kvinstall(0, invocation_name);
}
