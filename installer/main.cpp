#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/command_line.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/look_action.hpp"
#include "installer/receipt_actions.hpp"
#include "lib/string/terminal_text.hpp"

namespace {

using namespace kv::install;

// A usage error names what was typed, which may hold anything.
int report_usage_error(const char *invocation_name, const command_line &line) {
    std::fprintf(stderr, "%s: %s (try --help)\n", kv::escape_control_characters(invocation_name).c_str(),
                 kv::escape_control_characters(line.usage_error).c_str());
    return 1;
}

// The uninstaller an installation leaves in DIR/.kvinstall/uninstall-NAME is
// this program without a package: its own path names the package and DIR.
bool find_left_behind_identity(std::string *name, std::string *dir) {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return false;
    self.resize(static_cast<size_t>(length));
    return left_behind_identity(self, name, dir);
}

int run_left_behind(int argc, char **argv, const std::string &name, std::string &dir) {
    const char *invocation_name = argc > 0 ? argv[0] : "uninstall";
    const command_line line = parse_command_line(argc, argv, dir.data());
    if (line.usage_error[0]) return report_usage_error(invocation_name, line);
    switch (line.action) {
    case ACTION_UNINSTALL:
    // Without a package: its undo script is the one beside the receipt.
    case ACTION_STATUS: return run_receipt_action(line, name, nullptr, undo_script_source{});
    case ACTION_VERSION: write_version(stdout); return 0;
    default:
        std::fprintf(stderr,
                     "%s: this program removes %s from %s: run it with --uninstall, or with --status to\n"
                     "check the installed files\n",
                     invocation_name, kv::escape_control_characters(name).c_str(),
                     kv::escape_control_characters(dir).c_str());
        return 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *invocation_name = argc > 0 ? argv[0] : nullptr;
    std::string left_behind_name, left_behind_dir;
    if (find_left_behind_identity(&left_behind_name, &left_behind_dir))
        return run_left_behind(argc, argv, left_behind_name, left_behind_dir);
    const command_line line = parse_command_line(argc, argv);
    if (line.usage_error[0]) return report_usage_error(invocation_name ? invocation_name : "kvinstall", line);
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
